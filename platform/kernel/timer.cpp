// Ticks and timers.
//
// Running timers form a delta list: each entry holds the ticks between its
// predecessor's expiry and its own, the head the ticks since the last timer
// processing. All tick arithmetic is modulo 2^32, so the tick count may wrap.
// Timers are processed by the idle thread and, so that a busy thread does not
// keep sleepers asleep, at every switch of threads once the head is due.
#include <climits>

#include "kernel_port.h"
#include "torva/heap.h"

TimerRecord* sysTimerList = nullptr;

namespace {

std::uint32_t tick_offset = 0;      // SetTickCount
std::uint32_t last_processing = 0;  // tick the head's ticks_left counts from
bool in_callbacks = false;
std::uint32_t processing_now = 0;  // the tick a processing round works at

std::uint32_t Tick() { return static_cast<std::uint32_t>(arch::Milliseconds()) + tick_offset; }

// Callbacks that start timers must count from the round's tick, or the list
// would run ahead of the base it is adjusted to.
std::uint32_t TimerNow() { return in_callbacks ? processing_now : Tick(); }

// Inserts `timer` to expire `delta` ticks after the last processing; equal
// expiries keep the order in which they were started.
void LinkDelta(TimerRecord* timer, std::uint32_t delta) {
  TimerRecord* before = nullptr;
  TimerRecord* after = sysTimerList;
  while (after != nullptr && after->ticks_left <= delta) {
    delta -= after->ticks_left;
    before = after;
    after = after->next;
  }
  timer->ticks_left = delta;
  timer->previous = before;
  timer->next = after;
  if (after != nullptr) {
    after->ticks_left -= delta;
    after->previous = timer;
  }
  (before == nullptr ? sysTimerList : before->next) = timer;
  timer->running = true;
}

}  // namespace

namespace kernel {

bool InTimerCallback() { return in_callbacks; }

void TimerLink(TimerRecord* timer, std::uint32_t ticks, std::uint32_t reload_ticks) {
  TimerUnlink(timer);
  const std::uint32_t now = TimerNow();
  if (sysTimerList == nullptr) last_processing = now;
  const std::uint32_t behind = now - last_processing;
  timer->reload_ticks = reload_ticks;
  LinkDelta(timer, ticks > UINT32_MAX - behind ? UINT32_MAX : ticks + behind);
}

// A pinned list walk may stand on the unlinked record, so its own links stay
// as they are.
void TimerUnlink(TimerRecord* timer) {
  if (!timer->running) return;
  if (timer->next != nullptr) {
    timer->next->ticks_left += timer->ticks_left;
    timer->next->previous = timer->previous;
  }
  (timer->previous == nullptr ? sysTimerList : timer->previous->next) = timer->next;
  timer->running = false;
}

void ProcessTimers() {
  if (in_callbacks) return;  // a callback caused this; the outer round goes on
  const std::uint32_t now = Tick();
  processing_now = now;
  in_callbacks = true;
  while (sysTimerList != nullptr && now - last_processing >= sysTimerList->ticks_left) {
    TimerRecord* due = sysTimerList;
    last_processing += due->ticks_left;  // the list now counts from this expiry
    sysTimerList = due->next;
    if (sysTimerList != nullptr) sysTimerList->previous = nullptr;
    due->running = false;
    if (due->reload_ticks != 0) LinkDelta(due, due->reload_ticks);  // no drift
    due->callback(due->argument);
  }
  if (sysTimerList != nullptr) sysTimerList->ticks_left -= now - last_processing;
  last_processing = now;
  in_callbacks = false;
}

bool TimersDue() {
  return sysTimerList != nullptr && Tick() - last_processing >= sysTimerList->ticks_left;
}

void ProcessTimersIfDue() {
  if (TimersDue()) ProcessTimers();
}

int NextTimerTimeoutMs() {
  if (sysTimerList == nullptr) return -1;
  const std::uint32_t elapsed = Tick() - last_processing;
  if (elapsed >= sysTimerList->ticks_left) return 0;
  const std::uint32_t wait = sysTimerList->ticks_left - elapsed;
  return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

std::uint32_t TicksUntil(std::uint64_t deadline_ms) {
  const std::uint64_t now = NowMs();
  if (deadline_ms <= now) return 0;
  const std::uint64_t ticks = deadline_ms - now;
  return ticks > INT32_MAX ? INT32_MAX : static_cast<std::uint32_t>(ticks);
}

}  // namespace kernel

namespace kernel {

// Counts from 1: a deadline of 0 means "none", and NowMs() must never be one.
std::uint64_t NowMs() { return arch::Milliseconds() + 1; }

void SetTickCount(std::uint32_t ticks) {
  const std::uint32_t offset = ticks - static_cast<std::uint32_t>(arch::Milliseconds());
  last_processing += offset - tick_offset;  // running timers keep their distance
  tick_offset = offset;
}

}  // namespace kernel

std::uint32_t SysGetTickCount() { return Tick(); }

TimerRecord* SysTimerCreate(TimerCallback callback, void* argument) {
  auto* timer = static_cast<TimerRecord*>(SysHeapAllocClear(sizeof(TimerRecord)));
  if (timer == nullptr) return nullptr;
  timer->callback = callback;
  timer->argument = argument;
  return timer;
}

void SysTimerStart(TimerRecord* timer, std::uint32_t ticks, std::uint32_t reload_ticks) {
  kernel::TimerLink(timer, ticks, reload_ticks);
}

void SysTimerStop(TimerRecord* timer) { kernel::TimerUnlink(timer); }

void SysTimerDelete(TimerRecord* timer) {
  kernel::TimerUnlink(timer);
  kernel::ReleaseRecord(timer);
}
