// Kernel services: cooperative threads, sleeping, ticks, event queues, timers.
//
// Scheduling is cooperative and priority based: a lower number runs first,
// equal priorities run in the order they became ready, and a thread keeps
// the processor until it waits, sleeps, yields or posts an event. Exactly one
// firmware thread runs at any moment, so firmware data needs no locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct TimerRecord;
struct EventQueue;
struct ThreadPort;  // the port's private part of a thread

using ThreadEntry = void (*)(void* argument);
using TimerCallback = void (*)(void* argument);

// Thread states as the thread list shows them.
inline constexpr std::uint8_t kThreadTerminated = 0;
inline constexpr std::uint8_t kThreadRunning = 1;
inline constexpr std::uint8_t kThreadReady = 2;
inline constexpr std::uint8_t kThreadSleeping = 3;  // sleeping or waiting

inline constexpr int kDefaultPriority = 64;
inline constexpr int kLowestLivePriority = 254;
inline constexpr int kEndThreadPriority = 255;  // setting it ends the caller
inline constexpr std::size_t kThreadNameMax = 8;
inline constexpr std::uint32_t kStackGuardWord = 0xDEADBEEFu;

// One thread. The fields up to `event_queue` are read by the diagnostic
// pages and keep this order; the rest belongs to the port.
struct ThreadRecord {
  ThreadRecord* next;             // list of all threads, null ends it
  char name[kThreadNameMax + 1];  // NUL-terminated
  std::uint8_t state;             // kThread*
  std::uintptr_t stack_pointer;   // saved at every switch
  std::uint8_t priority;          // 0 highest
  void* stack_memory;             // lowest address; first 16 bytes guard words
  TimerRecord* timer;             // running timer, or null
  EventQueue* event_queue;        // queue waited on, or null
  ThreadPort* port;
};

// One timer. Running timers form `sysTimerList`, a delta list sorted by
// expiry: `ticks_left` is the distance to the predecessor's expiry (for the
// head, to the last timer processing).
struct TimerRecord {
  TimerRecord* next;
  TimerRecord* previous;
  std::uint32_t reload_ticks;  // period; 0 for a one-shot timer
  std::uint32_t ticks_left;
  TimerCallback callback;      // runs in scheduler context: must not block
  void* argument;
  bool running;                // port: linked into sysTimerList
};

extern ThreadRecord* sysThreadList;
extern TimerRecord* sysTimerList;

// Creates a thread at priority 64, queued behind the ready threads of equal
// or higher priority (no switch to it happens here). The nominal stack size is
// charged to the heap. Returns null when the name is too long or the heap has
// no room.
ThreadRecord* SysThreadCreate(const char* name, ThreadEntry entry, void* argument,
                              std::size_t stack_size);
// Sets the calling thread's priority (0..255); 255 ends the calling thread.
// Threads of higher priority run before it returns. Returns 0, -1 for an
// out-of-range value.
int SysThreadSetPriority(int priority);
// The running thread.
ThreadRecord* SysThreadCurrent();
// Lets the ready threads of equal or higher priority run first.
void SysThreadYield();
// Blocks the calling thread for `milliseconds` (0 yields).
void SysSleep(std::uint32_t milliseconds);
// Ticks of 1 ms since start, 32 bits, wrapping.
std::uint32_t SysGetTickCount();
// "4.2.1".
const char* SysVersionString();

// Event queues: counting; a post without a waiter is kept for the next wait.
EventQueue* SysEventCreate();  // null when out of memory
// Waits for a post. `timeout_ms` 0 waits without limit. 0 when posted, -1 on
// time-out.
int SysEventWait(EventQueue* queue, std::uint32_t timeout_ms);
// Wakes the longest waiter (or keeps the post) and yields.
void SysEventPost(EventQueue* queue);

// Timers. A timer's callback runs once the ticks have passed, then every
// `reload_ticks` when that is non-zero.
TimerRecord* SysTimerCreate(TimerCallback callback, void* argument);  // null on no memory
void SysTimerStart(TimerRecord* timer, std::uint32_t ticks, std::uint32_t reload_ticks);
void SysTimerStop(TimerRecord* timer);
void SysTimerDelete(TimerRecord* timer);  // stops and releases

// Pins the platform's lists while a reader walks them and may block in
// between (the diagnostic pages): a thread, timer or socket record that the
// platform unlinks during a pin keeps its memory and its `next` link until the
// last pin ends, so a walk never follows a released record. Pins nest.
void SysListPin();
void SysListUnpin();
