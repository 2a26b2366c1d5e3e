// The board's boot after start.S: static constructors, the console and the
// tick, the settings from the command line, the heap over the free RAM, the
// EEPROM image and the stored host name, then the kernel with the thread "main", which starts the
// network and runs the application. Once start-up is done the idle thread
// reports the heap and each thread's deepest stack use on the host's
// standard error, and again whenever a thread went deeper or the heap's
// least free figure fell.
#include <cstring>

#include "../kernel/kernel_port.h"
#include "../services/services.h"
#include "board.h"
#include "board_internal.h"
#include "torva/heap.h"
#include "torva/nvmem.h"
#include "torva/port.h"
#include "torva/port_extensions.h"

namespace {

constexpr char kDefaultNvram[] = "torva.eeprom";
constexpr int kExitUnavailable = 1;

constexpr std::uint64_t kStackCheckMs = 1000;

ThreadRecord* main_thread = nullptr;
bool reported = false;
std::size_t reported_use = 0;  // all threads' deepest use at the last report
std::size_t reported_high_water = 0;
std::uint64_t next_check_ms = 0;

using board::PutNumber;
using board::PutText;

// One line on the host's standard error: the heap (its size, what is free
// and the least that ever was) and, per thread, the bytes of its stack
// block ever used of the block's nominal size.
void ReportStacksAndHeap() {
  static char line[512];
  char* at = PutText(line, "torva: board: heap ");
  at = PutNumber(at, SysHeapSize());
  at = PutText(at, " bytes, ");
  at = PutNumber(at, SysHeapAvailable());
  at = PutText(at, " free, ");
  at = PutNumber(at, SysHeapSize() - SysHeapHighWater());
  at = PutText(at, " least; stack use/size:");
  for (const ThreadRecord* t = sysThreadList; t != nullptr && at < line + 440; t = t->next) {
    const std::size_t size = board::StackNominalSize(*t);
    at = PutText(at, " ");
    at = PutText(at, t->name);
    at = PutText(at, " ");
    at = PutNumber(at, size - board::kGuardBytes - board::StackUntouched(*t));
    at = PutText(at, "/");
    at = PutNumber(at, size);
  }
  PutText(at, "\n")[0] = '\0';
  board::semihost::Error(line);
}

// Every thread's deepest use so far, summed: it grows when any one grows.
std::size_t TotalStackUse() {
  std::size_t total = 0;
  for (const ThreadRecord* t = sysThreadList; t != nullptr; t = t->next)
    total += board::StackNominalSize(*t) - board::StackUntouched(*t);
  return total;
}

// The first report once start-up is done ("main" has parked at its final
// priority); then, checked once a second, a new one whenever some thread
// went deeper or the heap came closer to its end, so the last line holds
// the deepest use of the whole run.
void ReportStacks() {
  if (!reported) {
    if (main_thread == nullptr || main_thread->priority != kLowestLivePriority) return;
    reported = true;
  } else {
    if (kernel::NowMs() < next_check_ms) return;
    next_check_ms = kernel::NowMs() + kStackCheckMs;
    if (TotalStackUse() == reported_use && SysHeapHighWater() == reported_high_water) return;
  }
  next_check_ms = kernel::NowMs() + kStackCheckMs;
  reported_use = TotalStackUse();
  reported_high_water = SysHeapHighWater();
  ReportStacksAndHeap();
}

void BoardMain(void*) {
  main_thread = SysThreadCurrent();
  board::IdleHookAdd(ReportStacks);
  board::NetInit();
  app::main();
}

}  // namespace

extern "C" [[noreturn]] void board_start() {
  for (auto** f = __init_array_start; f != __init_array_end; ++f) (*f)();
  board::ConsoleInit();
  board::TickStart();
  board::LoadSettings();
  // The heap takes all the RAM the image leaves (less the 8 bytes it aligns
  // with), or the smaller size --heap asks for.
  const std::size_t room = (board::HeapRoom() - 8) & ~std::size_t{7};
  const std::size_t asked = board::Settings().heap_bytes.Or(room) & ~std::uint32_t{7};
  const std::size_t heap = asked < room ? asked : room;
  if (SysHeapInit(heap) != 0) arch::Panic("cannot set up the heap", nullptr);
  const char* nvram = board::NvramPath() != nullptr ? board::NvramPath() : kDefaultNvram;
  if (SysNvMemOpen(nvram) != 0) board::semihost::Exit(kExitUnavailable);
  services::LoadHostName();
  kernel::Boot(BoardMain, nullptr);
  arch::Panic("no memory for the first threads", nullptr);
}

// The C++ run-time's hooks: static destructors never run (the board does
// not exit), and no pure virtual call is made.
extern "C" {
void* __dso_handle = nullptr;
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }
void __cxa_pure_virtual() { arch::Panic("pure virtual call", nullptr); }
}
