// What the kernel's own units share: the private part of a thread, event
// queues, the scheduler's primitives, the timer list and the event loop.
//
// Every function here runs on the thread holding the baton (or before Boot()
// on the plain host thread), so none of this state needs a lock.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

#include "port_kernel.h"

namespace kernel {

// Why a thread is not running. Each kind has its own link to undo on Resume.
enum class Wait : std::uint8_t { kNone, kSleep, kEvent, kBlock, kReadable, kWritable };
enum class WaitResult : std::uint8_t { kWoken, kTimedOut, kGone };

}  // namespace kernel

struct ThreadPort {
  ThreadRecord* record;
  sem_t baton;  // posted by the scheduler when this thread is to run
  pthread_t host;
  ThreadEntry entry;
  void* argument;
  unsigned char* map_base;  // host stack mapping, guard page first
  std::size_t map_size;
  void* stack_charge;       // the nominal stack size, charged to the heap
  ThreadRecord* ready_next;
  ThreadRecord* wait_next;  // next waiter of the same event queue
  TimerRecord timer;        // sleeps and wait time-outs
  port::Watch* watch;       // descriptor waited on
  kernel::Wait wait;
  kernel::WaitResult result;
};

struct EventQueue {
  std::uint32_t posts;  // posts nobody has taken yet
  ThreadRecord* first_waiter;
  ThreadRecord* last_waiter;
};

namespace kernel {

// Prints the reason and ends the program: kernel misuse cannot be survived.
[[noreturn]] void Fatal(const char* what);

// The calling host thread's firmware thread; null on any other host thread
// (before Boot(), or a helper thread of a test). Where it is null the calls of
// kernel.h behave as they do before Boot().
ThreadRecord* Self();

// Scheduler.
void MakeReady(ThreadRecord* thread);
bool AnyReady();
// Blocks the running thread for `kind` until Resume() or `timeout_ticks`
// (0 = no limit).
WaitResult Suspend(Wait kind, std::uint32_t timeout_ticks);
// Makes a waiting thread ready again, undoing what its wait linked.
void Resume(ThreadRecord* thread, WaitResult result);
// Lets the idle thread give way to the ready threads of its own priority.
void IdleYield();

// Ticks and timers.
std::uint64_t MonoNs();
std::uint64_t StartNs();
void TimerLink(TimerRecord* timer, std::uint32_t ticks, std::uint32_t reload_ticks);
void TimerUnlink(TimerRecord* timer);
void ProcessTimers();
void ProcessTimersIfDue();
// Milliseconds until the head of the timer list expires: -1 none, 0 due.
int NextTimerTimeoutMs();
// True while timer callbacks run: they must neither block nor switch.
bool InTimerCallback();
// Milliseconds from now until `deadline_ms` as ticks; 0 when it has passed.
std::uint32_t TicksUntil(std::uint64_t deadline_ms);

// Event loop (the idle thread's body) and its set-up.
void LoopInit();
void IdleMain(void* unused);
// The start-up host thread's last task: should a stop signal stay unanswered
// because firmware threads never let the event loop run, it ends the program
// after a grace period.
[[noreturn]] void StopWhenSignalsStall();

}  // namespace kernel
