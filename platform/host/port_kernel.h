// The kernel's services for the rest of the hosted port (not for firmware).
//
// The portable kernel (platform/kernel/) runs every firmware thread on the
// one host thread that boots it, switching contexts in user space (the host
// architecture, platform/host/arch/). The idle thread is the event loop:
// when nothing else is ready it waits in epoll on every descriptor the port
// watches, with the next timer expiry as its time-out.
//
// Before Boot() the calls of kernel.h work on the plain host thread (SysSleep
// sleeps for real, SysGetTickCount counts, a yield does nothing), so unit
// tests can use services that sleep without starting the kernel.
#pragma once

#include <cstdint>

#include "../kernel/kernel_port.h"
#include "torva/kernel.h"

namespace host {

// Starts the kernel on the calling host thread: the idle thread (priority
// 254, 512-byte nominal stack) and the first application thread "main"
// (priority 64, 1024 bytes) running `entry`. Does not return; the program
// ends through Shutdown() or a SIGINT/SIGTERM.
[[noreturn]] void Boot(ThreadEntry entry, void* argument);

// Ends the program with `status`, flushing the console, standard output and
// error first. Callable from any firmware thread.
[[noreturn]] void Shutdown(int status);

// A host descriptor watched by the event loop. While a thread waits on it,
// readiness makes that thread ready; otherwise the loop runs on_input, if set.
struct Watch {
  int fd = -1;
  ThreadRecord* reader = nullptr;  // thread waiting for input
  ThreadRecord* writer = nullptr;  // thread waiting for output room
  bool registered = false;
  // Run by the event loop on input readiness while no thread waits for input
  // (a listener nobody accepts on); it must neither block nor switch.
  void (*on_input)(Watch& watch) = nullptr;
};

// Registers the descriptor (edge-triggered, input and output). 0 or -1.
int WatchAdd(Watch& watch);
// Deregisters it and wakes any waiter (its wait then reports -1).
void WatchRemove(Watch& watch);
// Blocks the running thread until the descriptor reports readiness for input
// (resp. output), or until `deadline_ms` (a kernel::NowMs() value; 0 = none)
// passes.
// Try the operation first and wait only after EAGAIN: with edge triggering a
// wait is woken by the next change. 0 when ready (or on hang-up or error:
// the next operation tells), -1 on time-out or when the watch is removed.
// One thread at a time may wait for each direction.
int WaitReadable(Watch& watch, std::uint64_t deadline_ms);
int WaitWritable(Watch& watch, std::uint64_t deadline_ms);

// The kernel's own calls (kernel::NowMs, Booted, Block, Wake, ReleaseRecord,
// SetTickCount: platform/kernel/kernel_port.h) are called by that name.


// Called by the event loop once per round, before it waits (e.g. to move
// arrived datagrams into their queues): the idle hooks of
// platform/services/idle_hooks.h, at most 8; a hook must not block.
using LoopHook = void (*)();
void AddLoopHook(LoopHook hook);

// For tests: the kernel's clock becomes simulated, starting where it is.
// Simulated time moves only when the idle wait finds nothing ready and no
// descriptor pending (it then jumps straight to the next timer's expiry), or
// when a sleep before Boot() passes it; so sleeps, timers and time-outs end
// exactly on time, at once, however busy the host is. Before Boot() only.
void UseSimulatedTime();

}  // namespace host
