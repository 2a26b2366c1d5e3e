// The portable kernel's services for the rest of a port (its architecture,
// its drivers and network glue), beyond the firmware's torva/kernel.h.
//
// Every function here runs on the kernel's own thread of control: a firmware
// thread, the idle thread's wait, or (before Boot) the plain boot thread.
// Exactly one of them runs at a time, so none of this state needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "processor.h"
#include "torva/kernel.h"

namespace kernel {

// Why a thread is not running.
enum class Wait : std::uint8_t { kNone, kSleep, kEvent, kBlock, kReadable, kWritable };
enum class WaitResult : std::uint8_t { kWoken, kTimedOut, kGone };

// Undoes what a wait of a port's own kind linked (a descriptor's waiter
// slot), when the thread is resumed by anything else.
using WaitUnlink = void (*)(ThreadRecord* thread, void* object);

}  // namespace kernel

// The kernel's private part of a thread. It shares the record's heap block, so
// the whole nominal stack is the thread's own: on a board a service thread's
// request handling needs nearly all of its 1024 bytes.
struct ThreadPort {
  arch::Context context;
  ThreadEntry entry;
  void* argument;
  void* stack_charge;  // the nominal stack, charged to the heap
  ThreadRecord* ready_next;
  ThreadRecord* wait_next;  // next waiter of the same event queue
  TimerRecord timer;        // sleeps and wait time-outs
  void* wait_object;        // what a port's wait is linked to
  kernel::WaitUnlink wait_unlink;
  int saved_errno;  // errno is the thread's own, as on the device
  kernel::Wait wait;
  kernel::WaitResult result;
};

struct EventQueue {
  std::uint32_t posts;  // posts nobody has taken yet
  ThreadRecord* first_waiter;
  ThreadRecord* last_waiter;
};

namespace kernel {

// Reports the reason and stops: kernel misuse cannot be survived.
[[noreturn]] void Fatal(const char* what);

// Starts the kernel on the calling thread: the idle thread (priority 254,
// 512-byte nominal stack) and the first application thread "main" (priority
// 64, 1024 bytes) running `entry`. False when the heap has no room for them;
// otherwise it does not return.
bool Boot(ThreadEntry entry, void* argument);
// True once Boot() has started the scheduler.
bool Booted();
// The running firmware thread; null before Boot() or off the kernel's thread
// (a helper thread of a test). Where it is null the calls of torva/kernel.h
// behave as before Boot().
ThreadRecord* Self();

// Milliseconds since the kernel's clock started, counting from 1, so a
// deadline computed from it is never 0 ("none").
std::uint64_t NowMs();

// Blocks the running thread until Wake() or the deadline (a NowMs() value;
// 0 = none). 0 when woken, -1 on time-out. Before Boot() it sleeps until the
// deadline and reports a time-out.
int Block(std::uint64_t deadline_ms);
// Makes a thread blocked in Block() ready; never switches (callable from the
// idle wait and timer callbacks). On a thread that is not blocked: nothing.
void Wake(ThreadRecord* thread);

// A wait of a port's own kind (`kind` kReadable or kWritable): blocks the
// running thread until Resume() or the deadline; `unlink(thread, object)`
// runs when the wait ends by a time-out, so the port's slot lets go of it.
WaitResult SuspendOn(Wait kind, void* object, WaitUnlink unlink, std::uint64_t deadline_ms);
// Makes a waiting thread ready again, undoing what its wait linked.
void Resume(ThreadRecord* thread, WaitResult result);

// True when a thread is ready to run (the running one is not counted).
bool AnyReady();
// Milliseconds until the head of the timer list expires: -1 none, 0 due.
int NextTimerTimeoutMs();
// Runs the callbacks of every timer that is due.
void ProcessTimers();
// True while timer callbacks run: they must neither block nor switch.
bool InTimerCallback();

// The timer list's side, for the scheduler: links `timer` to expire in
// `ticks` (then every `reload_ticks` unless 0), unlinks it, runs what is due
// if anything is, tells whether anything is, and converts a NowMs() deadline into ticks from now (0 once
// it has passed).
void TimerLink(TimerRecord* timer, std::uint32_t ticks, std::uint32_t reload_ticks);
void TimerUnlink(TimerRecord* timer);
void ProcessTimersIfDue();
bool TimersDue();
std::uint32_t TicksUntil(std::uint64_t deadline_ms);

// Releases a heap block holding a list record: at once, or, while a list
// walk is pinned (SysListPin), when the last pin ends.
void ReleaseRecord(void* block);

// For tests of tick wrap-around: makes SysGetTickCount() read `ticks` now
// (the tick count then goes on from there). Before Boot() only.
void SetTickCount(std::uint32_t ticks);

}  // namespace kernel
