// Threads and the scheduler.
//
// Each firmware thread is a host thread with its own semaphore, its baton.
// The running thread picks its successor, posts the successor's baton and
// waits on its own, so exactly one firmware thread runs at a time and a
// switch costs one wake and one wait. Ready threads sit in one FIFO queue per
// priority; a bitmap finds the highest non-empty queue.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>

#include "coverage.h"
#include "kernel_internal.h"
#include "torva/heap.h"

ThreadRecord* sysThreadList = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Host code needs far more stack than the device's nominal sizes; the
// sanitizers' red zones need more again.
constexpr std::size_t kHostStackSize = (kSanitized ? 1024 : 256) * 1024;
constexpr std::size_t kGuardWords = 4;
constexpr int kPriorities = kEndThreadPriority;  // 0..254 can be ready
constexpr std::uint64_t kSpinNs = 20000;         // well above a typical switch back

struct ReadyQueue {
  ThreadRecord* head;
  ThreadRecord* tail;
};

ReadyQueue ready[kPriorities];
std::uint64_t ready_bits[(kPriorities + 63) / 64];
ThreadRecord* current = nullptr;
ThreadRecord* idle_thread = nullptr;
ThreadRecord* thread_list_tail = nullptr;
bool booted = false;
thread_local ThreadRecord* self = nullptr;

int HighestReadyPriority() {  // kPriorities when none is ready
  for (std::size_t w = 0; w < std::size(ready_bits); ++w)
    if (ready_bits[w] != 0) return static_cast<int>(w * 64) + __builtin_ctzll(ready_bits[w]);
  return kPriorities;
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
  ready_bits[t->priority / 64] |= std::uint64_t{1} << (t->priority % 64);
}

ThreadRecord* PopReady() {
  int prio = HighestReadyPriority();
  if (prio == kPriorities) kernel::Fatal("no thread is ready");
  ReadyQueue& q = ready[prio];
  ThreadRecord* t = q.head;
  q.head = t->port->ready_next;
  if (q.head == nullptr) {
    q.tail = nullptr;
    ready_bits[prio / 64] &= ~(std::uint64_t{1} << (prio % 64));
  }
  t->port->ready_next = nullptr;
  return t;
}

// A switch back to a thread usually follows within microseconds (a request
// and its reply), far sooner than the host wakes a sleeping thread; so a
// thread that handed the baton on watches for it a little while before it
// sleeps. No spinning on a single processor, where it only delays the holder.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

bool spin_for_baton = false;  // set at boot from the processors we may use

bool SpinFor(ThreadRecord* t) {
  if (!spin_for_baton) return false;
  const std::uint64_t until = kernel::MonoNs() + kSpinNs;
  do {
    for (int i = 0; i < 64; ++i) {
      if (sem_trywait(&t->port->baton) == 0) return true;
      CpuRelax();
    }
  } while (kernel::MonoNs() < until);
  return false;
}

void WaitForBaton(ThreadRecord* t) {
  if (SpinFor(t)) return;
  while (sem_wait(&t->port->baton) != 0) {
    if (errno != EINTR) kernel::Fatal("baton wait failed");
  }
}

// Hands the processor to `next` and, unless the caller is ending, waits
// until the scheduler hands it back.
void HandOver(ThreadRecord* next, bool wait_again) {
  ThreadRecord* prev = current;
  prev->stack_pointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  next->state = kThreadRunning;
  current = next;
  sem_post(&next->port->baton);
  if (wait_again) WaitForBaton(prev);
}

// The running thread has queued itself or started a wait: run the best
// ready thread, which may be the caller itself.
void Reschedule() {
  kernel::ProcessTimersIfDue();
  ThreadRecord* next = PopReady();
  if (next == current) {
    current->state = kThreadRunning;
    return;
  }
  HandOver(next, true);
}

// Marks the running thread ended and hands the processor on for good; the
// record stays in the thread list.
void EndCurrentThread() {
  ThreadRecord* ending = current;
  ending->state = kThreadTerminated;
  ending->priority = kEndThreadPriority;
  kernel::ProcessTimersIfDue();
  HandOver(PopReady(), false);
}

// A thread that posts a baton goes on to wait for its own at once. Woken
// threads of the batch policy do not preempt the poster first, so a hand-over
// costs the host one switch instead of two when the threads share a processor.
void NoWakeupPreemption() {
  const sched_param batch{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);  // only a cost saving if refused
}

void* HostThreadMain(void* argument) {
  auto* t = static_cast<ThreadRecord*>(argument);
  self = t;
  NoWakeupPreemption();
  WaitForBaton(t);
  t->port->entry(t->port->argument);
  EndCurrentThread();
  return nullptr;
}

void SleepFor(std::uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Releases what a half-made thread already holds.
struct ThreadParts {
  ThreadRecord* record = nullptr;
  void* stack_charge = nullptr;
  ThreadPort* port = nullptr;
  bool semaphore = false;
  ~ThreadParts() {
    if (port != nullptr) {
      if (semaphore) sem_destroy(&port->baton);
      if (port->map_base != nullptr) munmap(port->map_base, port->map_size);
      std::free(port);
    }
    if (stack_charge != nullptr) SysHeapFree(stack_charge);
    if (record != nullptr) SysHeapFree(record);
  }
  void Keep() { record = nullptr, stack_charge = nullptr, port = nullptr; }
};

bool MapStack(ThreadPort* port) {
  const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  port->map_size = guard + kHostStackSize;
  void* map = mmap(nullptr, port->map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return false;
  port->map_base = static_cast<unsigned char*>(map);
  return mprotect(map, guard, PROT_NONE) == 0;
}

// Firmware threads block every signal but the ones a fault raises, which
// must still reach their handlers (the sanitizers' reports among them).
void AsynchronousSignals(sigset_t* set) {
  sigfillset(set);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(set, sync);
}

bool StartHostThread(ThreadRecord* t) {
  ThreadPort* port = t->port;
  const std::size_t guard = port->map_size - kHostStackSize;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  sigset_t blocked;
  AsynchronousSignals(&blocked);
  bool ok = pthread_attr_setstack(&attr, port->map_base + guard, kHostStackSize) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_attr_setsigmask_np(&attr, &blocked) == 0 &&
            pthread_create(&port->host, &attr, HostThreadMain, t) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

ThreadRecord* CreateThread(const char* name, ThreadEntry entry, void* argument,
                           std::size_t stack_size, int priority) {
  if (name == nullptr || entry == nullptr || std::strlen(name) > kThreadNameMax) return nullptr;
  ThreadParts parts;
  parts.record = static_cast<ThreadRecord*>(SysHeapAllocClear(sizeof(ThreadRecord)));
  if (parts.record == nullptr) return nullptr;
  parts.stack_charge = SysHeapAlloc(stack_size);
  if (parts.stack_charge == nullptr) return nullptr;
  parts.port = static_cast<ThreadPort*>(std::calloc(1, sizeof(ThreadPort)));
  if (parts.port == nullptr || !MapStack(parts.port)) return nullptr;
  if (sem_init(&parts.port->baton, 0, 0) != 0) return nullptr;
  parts.semaphore = true;

  ThreadRecord* t = parts.record;
  ThreadPort* port = parts.port;
  std::strcpy(t->name, name);
  t->priority = static_cast<std::uint8_t>(priority);
  t->port = port;
  port->record = t;
  port->entry = entry;
  port->argument = argument;
  port->stack_charge = parts.stack_charge;
  port->timer.callback = [](void* arg) {
    kernel::Resume(static_cast<ThreadRecord*>(arg), kernel::WaitResult::kTimedOut);
  };
  port->timer.argument = t;
  auto* guard_words = reinterpret_cast<std::uint32_t*>(port->map_base + port->map_size - kHostStackSize);
  for (std::size_t i = 0; i < kGuardWords; ++i) guard_words[i] = kStackGuardWord;
  t->stack_memory = guard_words;
  t->stack_pointer = reinterpret_cast<std::uintptr_t>(port->map_base + port->map_size);
  if (!StartHostThread(t)) return nullptr;
  parts.Keep();

  if (thread_list_tail == nullptr)
    sysThreadList = t;
  else
    thread_list_tail->next = t;
  thread_list_tail = t;
  Enqueue(t, false);
  return t;
}

// Kernel calls that switch threads are only sound on a firmware thread.
void RequireFirmwareThread(const char* call) {
  if (booted && self == nullptr) {
    std::fprintf(stderr, "torva: %s called outside the firmware's threads\n", call);
    std::abort();
  }
}

// Deferred releases while the lists are pinned.
int pin_depth = 0;
void** deferred = nullptr;
std::size_t deferred_count = 0;
std::size_t deferred_capacity = 0;

}  // namespace

namespace kernel {

void Fatal(const char* what) {
  std::fprintf(stderr, "torva: kernel: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

ThreadRecord* Self() { return self; }

void MakeReady(ThreadRecord* thread) { Enqueue(thread, false); }

bool AnyReady() { return HighestReadyPriority() != kPriorities; }

WaitResult Suspend(Wait kind, std::uint32_t timeout_ticks) {
  if (InTimerCallback()) Fatal("a timer callback must not wait");
  if (current == idle_thread) Fatal("the event loop (a loop hook) must not wait");
  ThreadRecord* t = current;
  ThreadPort* port = t->port;
  port->wait = kind;
  port->result = WaitResult::kWoken;
  t->state = kThreadSleeping;
  if (timeout_ticks != 0) {
    TimerLink(&port->timer, timeout_ticks, 0);
    t->timer = &port->timer;
  }
  Reschedule();
  return port->result;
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
  } else if (port->watch != nullptr) {
    if (port->watch->reader == t) port->watch->reader = nullptr;
    if (port->watch->writer == t) port->watch->writer = nullptr;
    port->watch = nullptr;
  }
  port->wait = Wait::kNone;
  port->result = result;
  MakeReady(t);
}

void IdleYield() {
  Enqueue(current, false);
  Reschedule();
}

}  // namespace kernel

namespace port {

bool Booted() { return booted; }

void Boot(ThreadEntry entry, void* argument) {
  if (booted) kernel::Fatal("booted twice");
  // Signals arrive through the event loop only (a signalfd); the threads
  // created from here on block them as well.
  sigset_t blocked;
  AsynchronousSignals(&blocked);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  kernel::LoopInit();
  cpu_set_t usable;
  spin_for_baton = sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 1;
  booted = true;
  idle_thread = CreateThread("idle", kernel::IdleMain, nullptr, 512, kLowestLivePriority);
  if (idle_thread == nullptr ||
      CreateThread("main", entry, argument, 1024, kDefaultPriority) == nullptr) {
    std::fprintf(stderr, "torva: cannot start the kernel's threads (heap too small?)\n");
    std::fflush(stderr);
    FlushCoverage();
    std::_Exit(1);
  }
  current = PopReady();
  current->state = kThreadRunning;
  sem_post(&current->port->baton);
  kernel::StopWhenSignalsStall();
}

void Shutdown(int status) {
  // No exit handlers: they would flush socket streams from a thread that
  // does not hold the baton.
  std::fflush(stdout);
  std::fflush(stderr);
  FlushCoverage();
  std::_Exit(status);
}

int Block(std::uint64_t deadline_ms) {
  if (self == nullptr) {
    if (deadline_ms == 0) kernel::Fatal("Block() without a deadline before the kernel runs");
    std::uint64_t now = NowMs();
    if (deadline_ms > now) SleepFor(deadline_ms - now);
    return -1;
  }
  std::uint32_t ticks = 0;
  if (deadline_ms != 0 && (ticks = kernel::TicksUntil(deadline_ms)) == 0) return -1;
  return kernel::Suspend(kernel::Wait::kBlock, ticks) == kernel::WaitResult::kWoken ? 0 : -1;
}

void Wake(ThreadRecord* thread) {
  if (thread != nullptr && thread->port->wait == kernel::Wait::kBlock)
    kernel::Resume(thread, kernel::WaitResult::kWoken);
}

void ReleaseRecord(void* block) {
  if (block == nullptr) return;
  if (pin_depth == 0) {
    SysHeapFree(block);
    return;
  }
  if (deferred_count == deferred_capacity) {
    std::size_t capacity = deferred_capacity == 0 ? 16 : deferred_capacity * 2;
    void* grown = std::realloc(deferred, capacity * sizeof(void*));
    if (grown == nullptr) kernel::Fatal("no host memory for a deferred release");
    deferred = static_cast<void**>(grown);
    deferred_capacity = capacity;
  }
  deferred[deferred_count++] = block;
}

}  // namespace port

void SysListPin() { ++pin_depth; }

void SysListUnpin() {
  if (pin_depth == 0) kernel::Fatal("list unpinned more often than pinned");
  if (--pin_depth != 0) return;
  for (std::size_t i = 0; i < deferred_count; ++i) SysHeapFree(deferred[i]);
  deferred_count = 0;
}

ThreadRecord* SysThreadCreate(const char* name, ThreadEntry entry, void* argument,
                              std::size_t stack_size) {
  RequireFirmwareThread("SysThreadCreate");
  return CreateThread(name, entry, argument, stack_size, kDefaultPriority);
}

int SysThreadSetPriority(int priority) {
  if (priority < 0 || priority > kEndThreadPriority) return -1;
  RequireFirmwareThread("SysThreadSetPriority");
  if (self == nullptr) return 0;  // before the kernel runs there is no thread to change
  if (priority == kEndThreadPriority) {
    EndCurrentThread();
    // Ended from inside nested calls: their frames stay parked on the stack
    // for good, since unwinding them would run no firmware cleanup anyway.
    for (;;) pause();
  }
  current->priority = static_cast<std::uint8_t>(priority);
  if (HighestReadyPriority() < priority) {
    // Pre-empted, not yielding: it stays first among its equals.
    Enqueue(current, true);
    Reschedule();
  }
  return 0;
}

ThreadRecord* SysThreadCurrent() { return self; }

void SysThreadYield() {
  if (self == nullptr || kernel::InTimerCallback()) return;
  kernel::ProcessTimersIfDue();
  if (HighestReadyPriority() > current->priority) return;
  Enqueue(current, false);
  Reschedule();
}

void SysSleep(std::uint32_t milliseconds) {
  if (self == nullptr) {
    SleepFor(milliseconds);
    return;
  }
  if (milliseconds == 0) {
    SysThreadYield();
    return;
  }
  kernel::Suspend(kernel::Wait::kSleep, milliseconds);
}

const char* SysVersionString() { return "4.2.1"; }

EventQueue* SysEventCreate() {
  return static_cast<EventQueue*>(SysHeapAllocClear(sizeof(EventQueue)));
}

int SysEventWait(EventQueue* queue, std::uint32_t timeout_ms) {
  RequireFirmwareThread("SysEventWait");
  if (queue->posts != 0) {
    --queue->posts;
    return 0;
  }
  if (self == nullptr) {
    // Before boot nobody else can post; a wait can only time out.
    if (timeout_ms == 0) kernel::Fatal("event wait without limit before the kernel runs");
    SleepFor(timeout_ms);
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
  return kernel::Suspend(kernel::Wait::kEvent, timeout_ms) == kernel::WaitResult::kWoken ? 0 : -1;
}

void SysEventPost(EventQueue* queue) {
  RequireFirmwareThread("SysEventPost");
  if (queue->first_waiter != nullptr)
    kernel::Resume(queue->first_waiter, kernel::WaitResult::kWoken);
  else
    ++queue->posts;
  SysThreadYield();
}
