// What an architecture provides to the portable kernel.
//
// The kernel (this folder) holds every rule: who runs next, when a timer
// fires, how an event wakes a waiter, how the heap splits a block. An
// architecture (platform/host/arch/ for Linux, the board's own folder for the
// device) provides only the machine underneath, all of it listed here:
//
//   - stacks and contexts: make a thread's context on a stack, switch from
//     one context to another (exactly one runs at a time, so a switch is
//     the only hand-over there is);
//   - the 1 ms tick source: a millisecond count since start;
//   - the idle wait: nothing is ready, so wait for an event or the next
//     timer, whichever comes first;
//   - interrupt masking (a no-op where no interrupt handler touches the
//     kernel's lists, as on the host);
//   - the heap's arena, and the report of a fatal kernel error.
//
// The kernel includes this header and the contract in platform/include/torva,
// nothing else, so it compiles unchanged for every board.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arch {

// A thread's machine context as the kernel keeps it: the architecture's
// handle to resume it and the bounds of the stack it runs on.
struct Context {
  void* resume;      // the architecture's: a saved stack pointer, or a state block
  void* stack_low;   // lowest address of the stack
  void* stack_high;  // one past the highest
  void* extra;       // the architecture's bookkeeping (sanitizers, debuggers)
};

// The stack of a new thread. `nominal` is the block of `nominal_size` bytes
// the kernel has charged to the heap for it: a board runs the thread on it,
// the host maps a larger stack with a guard page instead. Sets `low` and
// `high` (one past the end). False when there is no memory.
bool StackCreate(void* nominal, std::size_t nominal_size, void** low, void** high);
// Gives a stack from StackCreate back (a thread whose creation failed later).
void StackDestroy(void* low, void* high);

// Prepares `context` to run on [low, high): the first switch to it calls
// `start`, which never returns.
void ContextInit(Context& context, void* low, void* high, void (*start)());
// Saves the running context in `from` and resumes `to`; returns when a later
// switch resumes `from`.
void ContextSwitch(Context& from, Context& to);
// Resumes `to` for good: the running context (`from`) has ended and is never
// resumed.
[[noreturn]] void ContextExit(Context& from, Context& to);
// Called once at the start of every new context, before its thread's entry
// (an architecture finishes its own part of the first switch here).
void ContextStarted(Context& context);
// The context the boot code runs in; the first switch leaves it for good.
Context& BootContext();

// Milliseconds since start, as the 1 ms tick source counts them.
std::uint64_t Milliseconds();
// Before the kernel runs: waits `ms` on the calling thread.
void Delay(std::uint32_t ms);

// Nothing is ready: waits until an event makes a thread ready or until
// `timeout_ms` has passed (-1: no timer is running; 0: one is due).
// May return early; the kernel processes its timers and looks again.
void IdleWait(int timeout_ms);

// True on the processor (or host thread) that runs the kernel once booted.
bool OnKernelThread();
// Marks the calling processor (or host thread) as the kernel's.
void ClaimKernelThread();

// Interrupt masking around the kernel's lists.
std::uint32_t InterruptsOff();
void InterruptsRestore(std::uint32_t state);

// The heap's arena: `size` bytes aligned to 8, or null. Released with the
// next acquisition (a heap is re-created only in tests).
void* ArenaAcquire(std::size_t size);
void ArenaRelease(void* memory);

// A kernel misuse or a corrupted heap: reports `what` (and `address` unless
// null) and stops.
[[noreturn]] void Panic(const char* what, const void* address);

}  // namespace arch
