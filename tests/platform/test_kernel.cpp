// The kernel's rules, each in a booted kernel of its own (helper_trace.h),
// on the simulated clock: sleeps, timers and time-outs end exactly on their
// tick, at once, whatever the host's load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "helper_trace.h"
#include "platform/host/port_kernel.h"
#include "support/heap_guard.h"
#include "torva/heap.h"
#include "torva/kernel.h"
#include "torva/port_extensions.h"

namespace {

using namespace trace_test;

ThreadRecord* Find(const char* name) {
  for (ThreadRecord* t = sysThreadList; t != nullptr; t = t->next)
    if (std::strcmp(t->name, name) == 0) return t;
  return nullptr;
}

class KernelTest : public BootedTest {
 protected:
  void SetUp() override {
    BootedTest::SetUp();
    host::UseSimulatedTime();
  }
};

// Ticks since the scenario's start, for words that say when they happened.
std::uint32_t scenario_start = 0;
std::uint32_t Elapsed() { return SysGetTickCount() - scenario_start; }

// --- scheduling order ------------------------------------------------------

// Each worker logs, drops to its own priority (pre-empted by the workers
// still at 64), then logs again once the priorities decide.
void PriorityWorker(void* argument) {
  static const int priorities[] = {90, 70, 80, 100};
  const auto index = reinterpret_cast<std::uintptr_t>(argument);
  Logf("T%lu", index + 1);
  SysThreadSetPriority(priorities[index]);
  Logf("T%lu", index + 1);
}

void PriorityScenario(void*) {
  for (std::uintptr_t i = 0; i < 4; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%lu", static_cast<unsigned long>(i + 1));
    Check(SysThreadCreate(name, PriorityWorker, reinterpret_cast<void*>(i), 1024) != nullptr, "create");
  }
  Log("created");  // creation does not switch
  SysThreadSetPriority(200);
  Log("main");
  for (const char* name : {"t1", "t2", "t3", "t4"}) {
    ThreadRecord* t = Find(name);
    Check(t->state == kThreadTerminated && t->priority == kEndThreadPriority, "worker ended");
  }
  Finish();
}

TEST_F(KernelTest, NewThreadsQueueInOrderAndPrioritiesDecideOnceLowered) {
  EXPECT_TRACE(PriorityScenario, "created T1 T2 T3 T4 T2 T3 T1 T4 main ");
}

void YieldWorker(void* argument) {
  for (int round = 1; round <= 3; ++round) {
    Logf(static_cast<const char*>(argument), static_cast<unsigned long>(round));
    SysThreadYield();
  }
}

void YieldScenario(void*) {
  static char a[] = "A%lu", b[] = "B%lu";
  SysThreadCreate("a", YieldWorker, a, 512);
  SysThreadCreate("b", YieldWorker, b, 512);
  SysThreadSetPriority(100);
  // Alone at its priority a yield returns at once.
  SysThreadYield();
  Log("main");
  Finish();
}

TEST_F(KernelTest, YieldAlternatesBetweenEqualPriorities) {
  EXPECT_TRACE(YieldScenario, "A1 B1 A2 B2 A3 B3 main ");
}

void EndingWorker(void*) {
  Log("before");
  SysThreadSetPriority(kEndThreadPriority);
  Log("after");  // never runs
}

void EndScenario(void*) {
  ThreadRecord* t = SysThreadCreate("ender", EndingWorker, nullptr, 512);
  Check(SysThreadSetPriority(256) == -1 && SysThreadSetPriority(-1) == -1, "range");
  SysSleep(5);
  Check(t->state == kThreadTerminated && t->priority == kEndThreadPriority, "state terminated");
  Check(Find("ender") == t, "record stays listed");
  Log("main");
  Finish();
}

TEST_F(KernelTest, PriorityTwoFiftyFiveEndsTheCaller) {
  EXPECT_TRACE(EndScenario, "before main ");
}

// --- the thread list ---------------------------------------------------------

void ListScenario(void*) {
  Check(std::strcmp(sysThreadList->name, "idle") == 0 && sysThreadList->priority == 254, "idle first");
  ThreadRecord* self = SysThreadCurrent();
  Check(self == sysThreadList->next && std::strcmp(self->name, "main") == 0, "main second");
  Check(self->state == kThreadRunning && self->priority == kDefaultPriority, "main runs at 64");
  Check(sysThreadList->state == kThreadReady, "idle ready");

  Check(SysThreadCreate("ninechars", YieldWorker, nullptr, 512) == nullptr, "long name refused");
  const unsigned long before = SysHeapAvailable();
  ThreadRecord* t = SysThreadCreate("eightchr", [](void*) {}, nullptr, 4096);
  Check(t != nullptr && std::strcmp(t->name, "eightchr") == 0, "eight characters");
  Check(before - SysHeapAvailable() >= 4096 + sizeof(ThreadRecord), "stack and record charged");
  SysHeapFailAfter(1);  // the record fits, the stack does not
  Check(SysThreadCreate("nomem", [](void*) {}, nullptr, 1024) == nullptr, "no memory");
  SysHeapFailAfter(-1);

  const auto* guard = static_cast<const std::uint32_t*>(t->stack_memory);
  for (int i = 0; i < 4; ++i) Check(guard[i] == kStackGuardWord, "guard words");
  SysThreadSetPriority(kLowestLivePriority);
  for (ThreadRecord* r = sysThreadList; r != nullptr; r = r->next) {
    const auto low = reinterpret_cast<std::uintptr_t>(r->stack_memory);
    Check(r->stack_pointer > low && r->stack_pointer - low < 4 * 1024 * 1024, "stack pointer in stack");
  }
  Check(self->priority == kLowestLivePriority, "main at 254");
  Finish();
}

TEST_F(KernelTest, ThreadListShowsTheRecordsAsTheyAre) { EXPECT_TRACE(ListScenario, ""); }

// --- sleeping and timers ----------------------------------------------------

void Sleeper(void* argument) {
  const auto ms = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
  SysSleep(ms);
  Logf("S%lu", ms);
  Logf("@%lu", Elapsed());
}

void TimerLog(void* argument) {
  Log(static_cast<const char*>(argument));
  Logf("@%lu", Elapsed());
}

// Sleeps of different lengths end in order of their expiry; timers with
// equal expiries fire in the order they were started; a periodic timer fires
// again after its period; each on its very tick. Started near the tick
// wrap-around, nothing changes.
void TimerScenario(void*) {
  scenario_start = SysGetTickCount();
  for (std::uintptr_t ms : {15, 5, 10}) SysThreadCreate("sleeper", Sleeper, reinterpret_cast<void*>(ms), 512);
  SysThreadYield();  // the sleepers start their sleeps
  ThreadRecord* sleeper = sysThreadList->next->next;
  Check(sleeper->state == kThreadSleeping && sleeper->timer != nullptr, "sleeper shows its timer");
  Check(sleeper->timer->callback != nullptr && sleeper->timer->reload_ticks == 0, "one-shot");

  static char late[] = "late", first[] = "first", second[] = "second", tick[] = "tick";
  TimerRecord* t_late = SysTimerCreate(TimerLog, late);
  TimerRecord* t_first = SysTimerCreate(TimerLog, first);
  TimerRecord* t_second = SysTimerCreate(TimerLog, second);
  TimerRecord* t_tick = SysTimerCreate(TimerLog, tick);
  TimerRecord* t_never = SysTimerCreate(TimerLog, late);
  SysTimerStart(t_late, 38, 0);
  SysTimerStart(t_never, 30, 0);
  SysTimerStart(t_first, 23, 0);
  SysTimerStart(t_second, 23, 0);
  SysTimerStart(t_tick, 28, 20);
  SysTimerStop(t_never);
  SysSleep(55);
  SysTimerDelete(t_tick);  // after "tick" at 28 and 48
  for (TimerRecord* t : {t_late, t_first, t_second, t_never}) SysTimerDelete(t);
  Check(sysTimerList == nullptr, "timer list empty");
  Logf("end@%lu", Elapsed());
  Finish();
}

TEST_F(KernelTest, SleepsAndTimersExpireInOrderOnTheirTick) {
  const std::string expected =
      "S5 @5 S10 @10 S15 @15 first @23 second @23 tick @28 late @38 tick @48 end@55 ";
  EXPECT_EXIT(host::Boot(TimerScenario, nullptr), ::testing::ExitedWithCode(0), "trace: " + expected + "\n");
  // The same across the wrap of the 32-bit tick count.
  EXPECT_EXIT((kernel::SetTickCount(0xFFFFFFF0u), host::Boot(TimerScenario, nullptr)),
              ::testing::ExitedWithCode(0), "trace: " + expected + "\n");
}

// A busy thread that only yields still lets sleepers wake. The idle thread
// never runs here, and only it moves the simulated clock on, so this one
// scenario runs on the host's clock: it waits for the sleeper's word, with a
// bound far beyond the sleep.
void BusyScenario(void*) {
  SysThreadCreate("sleeper", Sleeper, reinterpret_cast<void*>(std::uintptr_t{5}), 512);
  const std::uint32_t start = SysGetTickCount();
  while (std::strstr(trace, "S5") == nullptr) {
    Check(SysGetTickCount() - start < 2000, "sleeper woke");
    SysThreadYield();
  }
  Finish();
}

TEST_F(BootedTest, SleepersWakeWhileAnotherThreadKeepsYielding) {
  EXPECT_EXIT(host::Boot(BusyScenario, nullptr), ::testing::ExitedWithCode(0),
              "trace: S5 @[0-9]+ \n");
}

// Delta list bookkeeping, before boot (nothing expires then, and on the
// simulated clock no tick passes between the starts).
TEST(TimerList, DeltaListInsertAndRemove) {
  host::UseSimulatedTime();
  static char name[] = "t";
  TimerRecord* a = SysTimerCreate(TimerLog, name);
  TimerRecord* b = SysTimerCreate(TimerLog, name);
  TimerRecord* c = SysTimerCreate(TimerLog, name);
  TimerRecord* d = SysTimerCreate(TimerLog, name);
  ASSERT_TRUE(a && b && c && d);
  auto deltas = [] {
    std::string s;
    for (TimerRecord* t = sysTimerList; t != nullptr; t = t->next) {
      if (t->next != nullptr) {
        EXPECT_EQ(t->next->previous, t);
      }
      s += std::to_string(t->ticks_left) + " ";
    }
    return s;
  };
  SysTimerStart(a, 5, 0);
  SysTimerStart(b, 8, 0);
  SysTimerStart(c, 5, 0);  // equal to a: behind it
  SysTimerStart(d, 2, 0);
  EXPECT_EQ(sysTimerList, d);
  EXPECT_EQ(d->next, a);
  EXPECT_EQ(a->next, c);
  EXPECT_EQ(c->next, b);
  EXPECT_EQ(deltas(), "2 3 0 3 ");
  SysTimerStop(a);  // its ticks go to its successor
  EXPECT_EQ(deltas(), "2 3 3 ");
  SysTimerStop(d);  // the head
  EXPECT_EQ(deltas(), "5 3 ");
  SysTimerStop(b);  // the tail
  EXPECT_EQ(deltas(), "5 ");
  SysTimerStop(b);  // not running: nothing happens
  SysTimerDelete(c);
  EXPECT_EQ(sysTimerList, nullptr);
  for (TimerRecord* t : {a, b, d}) SysTimerDelete(t);
}

// --- event queues -----------------------------------------------------------

EventQueue* queue;

void EventWaiter(void* argument) {
  const auto timeout = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
  const int result = SysEventWait(queue, timeout);
  Logf(result == 0 ? "got%lu" : "timeout%lu", timeout);
  Logf("@%lu", Elapsed());
}

void EventScenario(void*) {
  queue = SysEventCreate();
  Check(queue != nullptr, "queue");
  SysEventPost(queue);  // kept for the next wait
  Check(SysEventWait(queue, 0) == 0, "kept post");
  Check(SysEventWait(queue, 5) == -1, "time-out without post");
  scenario_start = SysGetTickCount();

  for (std::uintptr_t timeout : {0, 1000, 20}) SysThreadCreate("waiter", EventWaiter, reinterpret_cast<void*>(timeout), 512);
  SysThreadYield();  // all three wait now
  ThreadRecord* unlimited = sysThreadList->next->next;
  Check(unlimited->state == kThreadSleeping && unlimited->event_queue == queue, "waiter shows the queue");
  Check(unlimited->timer == nullptr && unlimited->next->timer != nullptr, "time-out timer only when asked");
  SysSleep(50);  // the 20 ms waiter gives up
  Check(unlimited->next->next->event_queue == nullptr, "timed-out waiter left the queue");
  SysEventPost(queue);  // wakes the longest waiter, which runs before the post returns
  Log("posted");
  SysEventPost(queue);
  Log("posted");
  Check(SysEventWait(queue, 5) == -1, "no post left over");
  Finish();
}

TEST_F(KernelTest, EventWaitsWithAndWithoutTimeOut) {
  EXPECT_TRACE(EventScenario, "timeout20 @20 got0 @50 posted got1000 @50 posted ");
}

// --- Block, Wake and descriptor waits ----------------------------------------

ThreadRecord* blocked_thread;

void Blocker(void*) {
  Logf("block%lu", static_cast<unsigned long>(kernel::Block(0) + 1));
  Logf("deadline%lu", static_cast<unsigned long>(kernel::Block(kernel::NowMs() + 20) + 1));
  Logf("@%lu", Elapsed());
  Logf("timeout%lu", static_cast<unsigned long>(kernel::Block(kernel::NowMs() + 10) + 1));
  Logf("@%lu", Elapsed());
}

void BlockScenario(void*) {
  scenario_start = SysGetTickCount();
  Check(kernel::Block(kernel::NowMs()) == -1, "past deadline");
  blocked_thread = SysThreadCreate("blocker", Blocker, nullptr, 512);
  kernel::Wake(blocked_thread);  // not blocked yet: nothing happens
  SysThreadYield();
  Check(blocked_thread->state == kThreadSleeping, "blocked");
  kernel::Wake(blocked_thread);  // ready, but no switch here
  Log("woke");
  SysSleep(5);
  kernel::Wake(blocked_thread);  // inside its deadline wait, but not yet due: 0
  SysSleep(40);
  Finish();
}

TEST_F(KernelTest, BlockUntilWakeOrDeadline) {
  EXPECT_TRACE(BlockScenario, "woke block1 deadline1 @5 timeout0 @15 ");
}

int pipe_fds[2];
host::Watch pipe_watch;

void PipeReader(void*) {
  char byte;
  Logf("deadline%lu", static_cast<unsigned long>(host::WaitReadable(pipe_watch, kernel::NowMs() + 20) + 1));
  Logf("@%lu", Elapsed());
  const int woken = host::WaitReadable(pipe_watch, kernel::NowMs() + 5000);
  Check(read(pipe_fds[0], &byte, 1) == 1, "byte readable");
  Logf("ready%lu", static_cast<unsigned long>(woken + 1));
  Logf("@%lu", Elapsed());
  Logf("removed%lu", static_cast<unsigned long>(host::WaitReadable(pipe_watch, 0) + 1));
}

// A descriptor that has something pending is served before the simulated
// clock moves on to the next timer.
void PipeScenario(void*) {
  scenario_start = SysGetTickCount();
  Check(pipe2(pipe_fds, O_NONBLOCK) == 0, "pipe");
  pipe_watch.fd = pipe_fds[0];
  Check(host::WatchAdd(pipe_watch) == 0, "watch");
  SysThreadCreate("reader", PipeReader, nullptr, 512);
  SysSleep(50);
  Check(write(pipe_fds[1], "x", 1) == 1, "write");
  SysSleep(10);
  host::WatchRemove(pipe_watch);  // wakes the waiter with -1
  SysSleep(10);
  Check(!pipe_watch.registered && pipe_watch.reader == nullptr, "watch gone");
  Finish();
}

TEST_F(KernelTest, DescriptorWaitsWithDeadline) {
  EXPECT_TRACE(PipeScenario, "deadline0 @20 ready1 @50 removed0 ");
}

// Before boot a sleep is a plain sleep and a descriptor wait a plain poll
// (on the simulated clock: they move it on instead of waiting).
TEST(KernelBeforeBoot, PlainHostThreadServices) {
  EXPECT_FALSE(kernel::Booted());
  EXPECT_EQ(SysThreadCurrent(), nullptr);
  EXPECT_STREQ(SysVersionString(), "4.2.1");
  SysThreadYield();
  const std::uint64_t start = kernel::NowMs();
  const std::uint32_t start_ticks = SysGetTickCount();
  SysSleep(20);
  EXPECT_GE(kernel::NowMs() - start, 20u);
  EXPECT_GE(SysGetTickCount() - start_ticks, 19u);
  host::UseSimulatedTime();
  const std::uint32_t simulated_start = SysGetTickCount();
  SysSleep(20);
  EXPECT_EQ(SysGetTickCount() - simulated_start, 20u);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  host::Watch watch;
  watch.fd = fds[0];
  EXPECT_EQ(host::WaitReadable(watch, kernel::NowMs() + 10), -1);
  EXPECT_EQ(SysGetTickCount() - simulated_start, 30u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(host::WaitReadable(watch, kernel::NowMs() + 1000), 0);
  close(fds[0]);
  close(fds[1]);
}

// A host thread outside the kernel (a test's client) must not call it: with
// every firmware thread on one host thread, such a call would run beside the
// kernel instead of being refused by the hardware's single processor.
void ForeignCallScenario(void*) {
  std::thread helper([] { SysSleep(1); });
  helper.join();
  Finish();
}

TEST_F(KernelTest, KernelCallsFromAForeignHostThreadAreRefused) {
  EXPECT_DEATH(host::Boot(ForeignCallScenario, nullptr), "SysSleep called outside the firmware's threads");
}

// --- signals -----------------------------------------------------------------

void SignalScenario(void*) {
  std::fprintf(stderr, "stopping\n");
  kill(getpid(), SIGTERM);
  for (;;) SysSleep(1000);
}

// A thread that never lets the event loop run cannot keep the program alive.
void BusySignalScenario(void*) {
  kill(getpid(), SIGINT);
  for (;;) SysThreadYield();
}

TEST_F(KernelTest, StopSignalsEndTheProgramCleanly) {
  EXPECT_EXIT(host::Boot(SignalScenario, nullptr), ::testing::ExitedWithCode(0), "stopping");
}

TEST_F(KernelTest, StopSignalsEndTheProgramWhileThreadsNeverLetTheLoopRun) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer hands a signal over only at a call it intercepts, which
  // a thread that only yields never makes.
  GTEST_SKIP() << "signals wait for an intercepted call under ThreadSanitizer";
#endif
#endif
  EXPECT_EXIT(host::Boot(BusySignalScenario, nullptr), ::testing::ExitedWithCode(0), "did not let through");
}

// --- list pins ----------------------------------------------------------------

class ListPin : public HeapTest {};

TEST_F(ListPin, ReleaseWaitsForTheLastPin) {
  static char name[] = "t";
  TimerRecord* a = SysTimerCreate(TimerLog, name);
  TimerRecord* b = SysTimerCreate(TimerLog, name);
  ASSERT_TRUE(a && b);
  SysTimerStart(a, 1000, 0);
  SysTimerStart(b, 2000, 0);
  const std::size_t in_use = SysHeapInUse();
  SysListPin();
  SysListPin();
  SysTimerDelete(a);  // a walker standing on it can still step on to b
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(sysTimerList, b);
  SysListUnpin();
  EXPECT_EQ(SysHeapInUse(), in_use);
  SysListUnpin();
  EXPECT_LT(SysHeapInUse(), in_use);
  SysTimerDelete(b);  // unpinned: at once
}

}  // namespace
