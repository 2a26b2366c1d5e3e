// Placeholder kernel: the pre-boot behaviour only, so the port links.
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "port_kernel.h"
#include "torva/heap.h"

ThreadRecord* sysThreadList = nullptr;
TimerRecord* sysTimerList = nullptr;

namespace {
std::uint32_t tick_offset = 0;
std::uint64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
std::uint64_t StartNs() {
  static const std::uint64_t start = MonoNs();
  return start;
}
void SleepMs(std::uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
}  // namespace

namespace port {
std::uint64_t NowMs() { return (MonoNs() - StartNs()) / 1000000u; }
bool Booted() { return false; }
void Boot(ThreadEntry entry, void* argument) {
  entry(argument);
  std::abort();
}
void Shutdown(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
int WatchAdd(Watch& watch) {
  watch.registered = true;
  return 0;
}
void WatchRemove(Watch& watch) { watch.registered = false; }
int WaitReadable(Watch&, std::uint64_t) { return -1; }
int WaitWritable(Watch&, std::uint64_t) { return -1; }
int Block(std::uint64_t) { return -1; }
void Wake(ThreadRecord*) {}
void AddLoopHook(LoopHook) {}
void ReleaseRecord(void* block) { SysHeapFree(block); }
void SetTickCountForTest(std::uint32_t ticks) {
  tick_offset = ticks - static_cast<std::uint32_t>(NowMs());
}
}  // namespace port

ThreadRecord* SysThreadCreate(const char*, ThreadEntry, void*, std::size_t) { return nullptr; }
int SysThreadSetPriority(int) { return 0; }
ThreadRecord* SysThreadCurrent() { return nullptr; }
void SysThreadYield() {}
void SysSleep(std::uint32_t milliseconds) { SleepMs(milliseconds); }
std::uint32_t SysGetTickCount() { return static_cast<std::uint32_t>(port::NowMs()) + tick_offset; }
const char* SysVersionString() { return "4.2.1"; }
EventQueue* SysEventCreate() { return nullptr; }
int SysEventWait(EventQueue*, std::uint32_t) { return -1; }
void SysEventPost(EventQueue*) {}
TimerRecord* SysTimerCreate(TimerCallback, void*) { return nullptr; }
void SysTimerStart(TimerRecord*, std::uint32_t, std::uint32_t) {}
void SysTimerStop(TimerRecord*) {}
void SysTimerDelete(TimerRecord*) {}
void SysListPin() {}
void SysListUnpin() {}
