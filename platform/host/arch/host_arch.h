// What the host architecture's units share (not for the rest of the port).
#pragma once

#include <cstdint>

namespace host_arch {

// The host's CLOCK_MONOTONIC in nanoseconds, and its value when the program
// started (the kernel's millisecond 0).
std::uint64_t MonoNs();
std::uint64_t StartNs();

// True once the tests turned the kernel's clock into a simulated one.
bool SimulatedTime();
// Moves the simulated clock on by `ms` (the idle wait's jump to a timer).
void AdvanceSimulatedTime(std::uint32_t ms);

// The console's transmit buffer: written out by the idle wait, when it fills,
// at exit and on a crash. Flushing only calls write(2), so it is safe in a
// signal handler.
void ConsoleFlush();
// True while a console write is under way: the C library holds the stream's
// lock then, so no thread switch may happen (the host arch checks).
bool ConsoleBusy();

}  // namespace host_arch
