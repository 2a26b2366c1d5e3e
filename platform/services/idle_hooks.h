// The idle hooks: work a port's idle path does each time it runs, before it
// waits (move arrived datagrams into their queues, push what sockets hold,
// flush the console, wake a driver's thread). One registry for every port.
#pragma once

namespace services {

using IdleHook = void (*)();

// Adds a hook; false when it is null or all 8 places are taken. A hook runs
// on the idle thread's stack and must not block.
bool IdleHookAdd(IdleHook hook);
// Runs every hook once, in the order they were added (the idle path's part).
void RunIdleHooks();

}  // namespace services
