// Threads and the scheduler.
//
// Ready threads sit in one FIFO queue per priority; a bitmap finds the
// highest non-empty queue. The running thread keeps the processor until it
// waits, sleeps, yields or posts; then it picks its successor and the
// architecture switches contexts, so exactly one thread runs at a time by
// construction. The idle thread is the architecture's idle wait.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>

#include "kernel_port.h"
#include "torva/heap.h"

ThreadRecord* sysThreadList = nullptr;

namespace {

constexpr std::size_t kGuardWords = 4;
constexpr int kPriorities = kEndThreadPriority;  // 0..254 can be ready

struct ReadyQueue {
  ThreadRecord* head;
  ThreadRecord* tail;
};

ReadyQueue ready[kPriorities];
// A bit per priority whose queue is not empty, and a bit per word of those
// that has one: the highest ready priority in two lookups.
std::uint32_t ready_bits[(kPriorities + 31) / 32];
std::uint32_t ready_words = 0;
static_assert(std::size(ready_bits) <= 32);
ThreadRecord* current = nullptr;
ThreadRecord* idle_thread = nullptr;
ThreadRecord* thread_list_tail = nullptr;
bool booted = false;

// The lowest set bit's index, for x != 0, by a de Bruijn sequence: a
// processor without a count instruction (the board's) pays a few
// instructions instead of a library call.
[[gnu::always_inline]] inline int LowestBit(std::uint32_t x) {
  static constexpr std::uint8_t kIndex[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                              15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                              16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
  return kIndex[((x & (0u - x)) * 0x077CB531u) >> 27];
}

[[gnu::always_inline]] inline int HighestReadyPriority() {  // kPriorities when none is ready
  if (ready_words == 0) return kPriorities;
  const int w = LowestBit(ready_words);
  return w * 32 + LowestBit(ready_bits[w]);
}

[[gnu::always_inline]] inline void MarkReady(int prio) {
  ready_bits[prio / 32] |= 1u << (prio % 32);
  ready_words |= 1u << (prio / 32);
}

[[gnu::always_inline]] inline void MarkEmpty(int prio) {
  if ((ready_bits[prio / 32] &= ~(1u << (prio % 32))) == 0) ready_words &= ~(1u << (prio / 32));
}

void Enqueue(ThreadRecord* t, bool front) {
  ReadyQueue& q = ready[t->priority];
  t->state = kThreadReady;
  if (q.head == nullptr) {
    t->port->ready_next = nullptr;
    q.head = q.tail = t;
  } else if (front) {
    t->port->ready_next = q.head;
    q.head = t;
  } else {
    t->port->ready_next = nullptr;
    q.tail->port->ready_next = t;
    q.tail = t;
  }
  MarkReady(t->priority);
}

ThreadRecord* PopReady() {
  const int prio = HighestReadyPriority();
  if (prio == kPriorities) kernel::Fatal("no thread is ready");
  ReadyQueue& q = ready[prio];
  ThreadRecord* t = q.head;
  q.head = t->port->ready_next;
  if (q.head == nullptr) {
    q.tail = nullptr;
    MarkEmpty(prio);
  }
  t->port->ready_next = nullptr;
  return t;
}

// The stack pointer a thread's record shows while it does not run: taken in
// a call of its own, so the callers keep no frame pointer for it.
[[gnu::noinline]] void NoteStackPointer(ThreadRecord* t) {
  t->stack_pointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// Hands the processor to `next`; returns once a later switch resumes the
// caller. errno belongs to each thread, as a reentrant C library keeps it.
// Inlined, so each wait costs its thread one frame fewer.
[[gnu::always_inline]] inline void SwitchTo(ThreadRecord* next) {
  ThreadRecord* prev = current;
  NoteStackPointer(prev);
  prev->port->saved_errno = errno;
  next->state = kThreadRunning;
  current = next;
  arch::ContextSwitch(prev->port->context, next->port->context);
  errno = prev->port->saved_errno;
}

// Takes the idle thread out of its ready queue, where it always waits while
// another thread runs.
void UnreadyIdle() {
  ReadyQueue& q = ready[idle_thread->priority];
  ThreadRecord* before = nullptr;
  for (ThreadRecord* t = q.head; t != idle_thread; t = t->port->ready_next) {
    if (t == nullptr) kernel::Fatal("the idle thread is not ready");
    before = t;
  }
  (before == nullptr ? q.head : before->port->ready_next) = idle_thread->port->ready_next;
  if (q.tail == idle_thread) q.tail = before;
  idle_thread->port->ready_next = nullptr;
  if (q.head == nullptr) {
    const int prio = idle_thread->priority;
    MarkEmpty(prio);
  }
}

// The running thread has queued itself or started a wait: run the best
// ready thread, which may be the caller itself. Due timers run on the idle
// thread's stack, which then picks the next thread (the idle thread itself
// runs them before it yields): a callback never adds its frames to those of
// a thread that waits deep in its work (a service thread's stack has little
// room beneath a formatted write).
[[gnu::always_inline]] inline void Reschedule() {
  if (current != idle_thread && kernel::TimersDue()) {
    UnreadyIdle();
    SwitchTo(idle_thread);
    return;
  }
  ThreadRecord* next = PopReady();
  if (next == current) {
    current->state = kThreadRunning;
    return;
  }
  SwitchTo(next);
}

// Marks the running thread ended and hands the processor on for good; the
// record stays in the thread list, and its frames stay parked on its stack.
[[noreturn]] void EndCurrentThread() {
  ThreadRecord* ending = current;
  ending->state = kThreadTerminated;
  ending->priority = kEndThreadPriority;
  NoteStackPointer(ending);
  kernel::ProcessTimersIfDue();
  ThreadRecord* next = PopReady();
  next->state = kThreadRunning;
  current = next;
  errno = next->port->saved_errno;
  arch::ContextExit(ending->port->context, next->port->context);
}

// Where every new context starts.
void ThreadStart() {
  ThreadPort* port = current->port;
  arch::ContextStarted(port->context);
  errno = 0;
  port->entry(port->argument);
  EndCurrentThread();
}

// A thread's record and the kernel's part of it, in one heap block that is
// freed through the record's address.
struct ThreadBlock {
  ThreadRecord record;
  ThreadPort port;
};
static_assert(offsetof(ThreadBlock, record) == 0);

// Releases what a half-made thread already holds.
struct ThreadParts {
  ThreadRecord* record = nullptr;
  void* stack_charge = nullptr;
  void* stack_low = nullptr;
  void* stack_high = nullptr;
  ~ThreadParts() {
    if (stack_low != nullptr) arch::StackDestroy(stack_low, stack_high);
    if (stack_charge != nullptr) SysHeapFree(stack_charge);
    if (record != nullptr) SysHeapFree(record);
  }
  void Keep() { record = nullptr, stack_charge = nullptr, stack_low = nullptr; }
};

ThreadRecord* CreateThread(const char* name, ThreadEntry entry, void* argument,
                           std::size_t stack_size, int priority) {
  if (name == nullptr || entry == nullptr || std::strlen(name) > kThreadNameMax) return nullptr;
  ThreadParts parts;
  auto* block = static_cast<ThreadBlock*>(SysHeapAllocClear(sizeof(ThreadBlock)));
  if (block == nullptr) return nullptr;
  parts.record = &block->record;
  parts.stack_charge = SysHeapAlloc(stack_size);
  if (parts.stack_charge == nullptr) return nullptr;
  if (!arch::StackCreate(parts.stack_charge, stack_size, &parts.stack_low, &parts.stack_high))
    return nullptr;
  if (static_cast<char*>(parts.stack_high) - static_cast<char*>(parts.stack_low) <=
      static_cast<std::ptrdiff_t>(kGuardWords * sizeof(std::uint32_t)))
    return nullptr;  // no room beyond the guard words
  ThreadPort* port = new (&block->port) ThreadPort{};
  arch::ContextInit(port->context, parts.stack_low, parts.stack_high, ThreadStart);

  ThreadRecord* t = parts.record;
  std::strcpy(t->name, name);
  t->priority = static_cast<std::uint8_t>(priority);
  t->port = port;
  port->entry = entry;
  port->argument = argument;
  port->stack_charge = parts.stack_charge;
  port->timer.callback = [](void* arg) {
    kernel::Resume(static_cast<ThreadRecord*>(arg), kernel::WaitResult::kTimedOut);
  };
  port->timer.argument = t;
  auto* guard_words = static_cast<std::uint32_t*>(parts.stack_low);
  for (std::size_t i = 0; i < kGuardWords; ++i) guard_words[i] = kStackGuardWord;
  t->stack_memory = guard_words;
  t->stack_pointer = reinterpret_cast<std::uintptr_t>(parts.stack_high);
  parts.Keep();

  if (thread_list_tail == nullptr)
    sysThreadList = t;
  else
    thread_list_tail->next = t;
  thread_list_tail = t;
  Enqueue(t, false);
  return t;
}

// Kernel calls that switch threads are only sound on the kernel's thread.
void RequireFirmwareThread(const char* call) {
  if (booted && !arch::OnKernelThread()) {
    arch::Panic(call, nullptr);  // called outside the firmware's threads
  }
}

kernel::WaitResult Suspend(kernel::Wait kind, std::uint32_t timeout_ticks) {
  if (kernel::InTimerCallback()) kernel::Fatal("a timer callback must not wait");
  if (current == idle_thread) kernel::Fatal("the idle wait (or a hook of it) must not wait");
  ThreadRecord* t = current;
  ThreadPort* port = t->port;
  port->wait = kind;
  port->result = kernel::WaitResult::kWoken;
  t->state = kThreadSleeping;
  if (timeout_ticks != 0) {
    kernel::TimerLink(&port->timer, timeout_ticks, 0);
    t->timer = &port->timer;
  }
  Reschedule();
  return port->result;
}

void IdleYield() {
  Enqueue(current, false);
  Reschedule();
}

// The idle thread: the architecture's idle wait, then the timers that fell
// due, then the threads that became ready.
void IdleMain(void*) {
  for (;;) {
    kernel::ProcessTimers();
    // Handed the processor for due timers while threads are ready: no wait.
    if (!kernel::AnyReady()) {
      arch::IdleWait(kernel::NextTimerTimeoutMs());
      kernel::ProcessTimers();
    }
    IdleYield();
  }
}

// Deferred releases while the lists are pinned.
constexpr std::size_t kDeferredInline = 32;
int pin_depth = 0;
void* deferred_inline[kDeferredInline];
void** deferred = deferred_inline;
std::size_t deferred_count = 0;
std::size_t deferred_capacity = kDeferredInline;

}  // namespace

namespace kernel {

void Fatal(const char* what) { arch::Panic(what, nullptr); }

bool Booted() { return booted; }

ThreadRecord* Self() { return booted && arch::OnKernelThread() ? current : nullptr; }

bool AnyReady() { return HighestReadyPriority() != kPriorities; }

bool Boot(ThreadEntry entry, void* argument) {
  if (booted) Fatal("booted twice");
  arch::ClaimKernelThread();
  booted = true;
  idle_thread = CreateThread("idle", IdleMain, nullptr, 512, kLowestLivePriority);
  if (idle_thread == nullptr ||
      CreateThread("main", entry, argument, 1024, kDefaultPriority) == nullptr)
    return false;
  current = PopReady();
  current->state = kThreadRunning;
  arch::ContextExit(arch::BootContext(), current->port->context);
}

WaitResult SuspendOn(Wait kind, void* object, WaitUnlink unlink, std::uint64_t deadline_ms) {
  std::uint32_t ticks = 0;
  if (deadline_ms != 0 && (ticks = TicksUntil(deadline_ms)) == 0) return WaitResult::kTimedOut;
  current->port->wait_object = object;
  current->port->wait_unlink = unlink;
  return Suspend(kind, ticks);
}

void Resume(ThreadRecord* t, WaitResult result) {
  ThreadPort* port = t->port;
  if (port->wait == Wait::kNone) return;
  TimerUnlink(&port->timer);
  t->timer = nullptr;
  if (port->wait == Wait::kEvent) {
    EventQueue* q = t->event_queue;
    ThreadRecord* before = nullptr;
    for (ThreadRecord* w = q->first_waiter; w != t; w = w->port->wait_next) before = w;
    (before == nullptr ? q->first_waiter : before->port->wait_next) = port->wait_next;
    if (q->last_waiter == t) q->last_waiter = before;
    port->wait_next = nullptr;
    t->event_queue = nullptr;
  } else if (port->wait_unlink != nullptr) {
    port->wait_unlink(t, port->wait_object);
    port->wait_unlink = nullptr;
    port->wait_object = nullptr;
  }
  port->wait = Wait::kNone;
  port->result = result;
  Enqueue(t, false);
}

int Block(std::uint64_t deadline_ms) {
  if (Self() == nullptr) {
    if (deadline_ms == 0) Fatal("Block() without a deadline before the kernel runs");
    const std::uint64_t now = NowMs();
    if (deadline_ms > now) arch::Delay(static_cast<std::uint32_t>(deadline_ms - now));
    return -1;
  }
  std::uint32_t ticks = 0;
  if (deadline_ms != 0 && (ticks = TicksUntil(deadline_ms)) == 0) return -1;
  return Suspend(Wait::kBlock, ticks) == WaitResult::kWoken ? 0 : -1;
}

void Wake(ThreadRecord* thread) {
  if (thread == nullptr) return;
  const std::uint32_t state = arch::InterruptsOff();  // a driver's handler may wake
  if (thread->port->wait == Wait::kBlock) Resume(thread, WaitResult::kWoken);
  arch::InterruptsRestore(state);
}

void ReleaseRecord(void* block) {
  if (block == nullptr) return;
  if (pin_depth == 0) {
    SysHeapFree(block);
    return;
  }
  if (deferred_count == deferred_capacity) {
    // Beyond the inline room the list of deferred blocks is itself a heap
    // block; without one the kernel cannot keep its promise to the walker.
    const std::size_t capacity = deferred_capacity * 2;
    auto* grown = static_cast<void**>(SysHeapAlloc(capacity * sizeof(void*)));
    if (grown == nullptr) Fatal("no memory for a deferred release");
    std::memcpy(grown, deferred, deferred_count * sizeof(void*));
    if (deferred != deferred_inline) SysHeapFree(deferred);
    deferred = grown;
    deferred_capacity = capacity;
  }
  deferred[deferred_count++] = block;
}

}  // namespace kernel

void SysListPin() { ++pin_depth; }

void SysListUnpin() {
  if (pin_depth == 0) kernel::Fatal("list unpinned more often than pinned");
  if (--pin_depth != 0) return;
  for (std::size_t i = 0; i < deferred_count; ++i) SysHeapFree(deferred[i]);
  deferred_count = 0;
  if (deferred != deferred_inline) {
    SysHeapFree(deferred);
    deferred = deferred_inline;
    deferred_capacity = kDeferredInline;
  }
}

ThreadRecord* SysThreadCreate(const char* name, ThreadEntry entry, void* argument,
                              std::size_t stack_size) {
  RequireFirmwareThread("SysThreadCreate called outside the firmware's threads");
  return CreateThread(name, entry, argument, stack_size, kDefaultPriority);
}

int SysThreadSetPriority(int priority) {
  if (priority < 0 || priority > kEndThreadPriority) return -1;
  RequireFirmwareThread("SysThreadSetPriority called outside the firmware's threads");
  if (!booted) return 0;  // before the kernel runs there is no thread to change
  if (priority == kEndThreadPriority) EndCurrentThread();
  current->priority = static_cast<std::uint8_t>(priority);
  if (HighestReadyPriority() < priority) {
    // Pre-empted, not yielding: it stays first among its equals.
    Enqueue(current, true);
    Reschedule();
  }
  return 0;
}

ThreadRecord* SysThreadCurrent() { return kernel::Self(); }

void SysThreadYield() {
  if (kernel::Self() == nullptr || kernel::InTimerCallback()) return;
  if (!kernel::TimersDue() && HighestReadyPriority() > current->priority) return;
  Enqueue(current, false);
  Reschedule();
}

void SysSleep(std::uint32_t milliseconds) {
  if (kernel::Self() == nullptr) {
    RequireFirmwareThread("SysSleep called outside the firmware's threads");
    arch::Delay(milliseconds);
    return;
  }
  if (milliseconds == 0) {
    SysThreadYield();
    return;
  }
  Suspend(kernel::Wait::kSleep, milliseconds);
}

const char* SysVersionString() { return "4.2.1"; }

EventQueue* SysEventCreate() {
  return static_cast<EventQueue*>(SysHeapAllocClear(sizeof(EventQueue)));
}

int SysEventWait(EventQueue* queue, std::uint32_t timeout_ms) {
  RequireFirmwareThread("SysEventWait called outside the firmware's threads");
  if (queue->posts != 0) {
    --queue->posts;
    return 0;
  }
  if (!booted) {
    // Before boot nobody else can post; a wait can only time out.
    if (timeout_ms == 0) kernel::Fatal("event wait without limit before the kernel runs");
    arch::Delay(timeout_ms);
    return -1;
  }
  ThreadRecord* t = current;
  t->port->wait_next = nullptr;
  if (queue->last_waiter == nullptr)
    queue->first_waiter = t;
  else
    queue->last_waiter->port->wait_next = t;
  queue->last_waiter = t;
  t->event_queue = queue;
  return Suspend(kernel::Wait::kEvent, timeout_ms) == kernel::WaitResult::kWoken ? 0 : -1;
}

void SysEventPost(EventQueue* queue) {
  RequireFirmwareThread("SysEventPost called outside the firmware's threads");
  if (queue->first_waiter != nullptr)
    kernel::Resume(queue->first_waiter, kernel::WaitResult::kWoken);
  else
    ++queue->posts;
  SysThreadYield();
}
