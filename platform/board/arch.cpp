// What every bare-metal board shares of the processor layer under the
// portable kernel: threads on their nominal stacks (filled, so the deepest
// use shows), the idle wait for an interrupt, the kernel's thread, the
// heap's arena in the RAM above the image, and the panic report. The
// contexts, the switch and the masking are the board's (board_port.h).
#include "../kernel/processor.h"
#include "../services/idle_hooks.h"

#include <cstdint>
#include <cstring>

#include "../kernel/kernel_port.h"
#include "board.h"
#include "board_internal.h"
#include "board_port.h"

namespace {

bool kernel_claimed = false;

// A word in the unused part of a stack, so the deepest use can be read off.
constexpr std::uint32_t kStackFill = 0xA5A5A5A5u;

// The nominal size of each stack, for the report (threads never end their
// records, so the table only grows; beyond its room a size reads 0).
struct StackSize {
  const void* low;
  std::size_t size;
};
constexpr std::size_t kMaxStacks = 24;
StackSize stack_sizes[kMaxStacks];
std::size_t stack_count = 0;

}  // namespace

namespace board {

bool IdleHookAdd(void (*hook)()) { return services::IdleHookAdd(hook); }

std::size_t StackNominalSize(const ThreadRecord& thread) {
  for (std::size_t i = 0; i < stack_count; ++i)
    if (stack_sizes[i].low == thread.stack_memory) return stack_sizes[i].size;
  return 0;
}

std::uintptr_t RamEnd() { return reinterpret_cast<std::uintptr_t>(__heap_end); }

std::size_t StackUntouched(const ThreadRecord& thread) {
  if (thread.stack_memory == nullptr) return 0;
  // The guard words lead the stack; the fill follows up to the deepest use.
  const auto* word = static_cast<const std::uint32_t*>(thread.stack_memory);
  const auto* high = static_cast<const std::uint32_t*>(thread.port->context.stack_high);
  std::size_t untouched = 0;
  for (word += board::kGuardBytes / sizeof *word; word < high && *word == kStackFill; ++word)
    untouched += sizeof *word;
  return untouched;
}

}  // namespace board

namespace arch {

// The thread runs on the nominal block itself, filled so that its deepest
// use shows.
bool StackCreate(void* nominal, std::size_t nominal_size, void** low, void** high) {
  auto* words = static_cast<std::uint32_t*>(nominal);
  for (std::size_t i = 0; i < nominal_size / sizeof *words; ++i) words[i] = kStackFill;
  *low = nominal;
  *high = static_cast<char*>(nominal) + nominal_size;
  for (std::size_t i = 0; i < stack_count; ++i) {
    if (stack_sizes[i].low == nominal) {  // a block given back and taken again
      stack_sizes[i].size = nominal_size;
      return true;
    }
  }
  if (stack_count < kMaxStacks) stack_sizes[stack_count++] = StackSize{nominal, nominal_size};
  return true;
}

void StackDestroy(void*, void*) {}  // the nominal block is the kernel's to free

void Delay(std::uint32_t ms) {
  const std::uint64_t until = Milliseconds() + ms;
  while (Milliseconds() < until) {
    const std::uint32_t state = InterruptsOff();
    if (Milliseconds() < until) board::WaitForInterrupt();
    InterruptsRestore(state);
  }
}

// Waits for interrupts until a hook made a thread ready or the next timer
// is due. The check and the wait run with IRQs masked, so an interrupt that
// comes in between is not missed: a device's interrupt taken since the hooks
// ran skips the wait, and one that comes during it ends the wait and is
// taken right after.
void IdleWait(int timeout_ms) {
  const std::uint64_t until = timeout_ms < 0 ? ~std::uint64_t{0} : Milliseconds() + timeout_ms;
  for (;;) {
    const std::uint32_t seen = board::DeviceInterruptCount();
    services::RunIdleHooks();
    if (kernel::AnyReady() || Milliseconds() >= until) return;
    const std::uint32_t state = InterruptsOff();
    if (board::DeviceInterruptCount() == seen) board::WaitForInterrupt();
    InterruptsRestore(state);
  }
}

// One processor: the kernel's thread is any code not running in an
// interrupt or fault handler once the kernel was claimed.
bool OnKernelThread() { return kernel_claimed && board::InThreadMode(); }
void ClaimKernelThread() { kernel_claimed = true; }

// The one arena is the RAM from the end of the image to the end of RAM.
void* ArenaAcquire(std::size_t size) {
  const auto room = static_cast<std::size_t>(__heap_end - __heap_start);
  return size <= room ? static_cast<void*>(__heap_start) : nullptr;
}
void ArenaRelease(void*) {}

void Panic(const char* what, const void* address) {
  InterruptsOff();
  board::ConsolePutRaw("\ntorva: ");
  board::ConsolePutRaw(what);
  board::semihost::Error("torva: ");
  board::semihost::Error(what);
  if (address != nullptr) {
    char text[16] = " (0x";
    auto value = reinterpret_cast<std::uintptr_t>(address);
    for (int i = 0; i < 8; ++i, value <<= 4) text[4 + i] = "0123456789abcdef"[value >> 28];
    std::strcpy(text + 12, ")");
    board::ConsolePutRaw(text);
    board::semihost::Error(text);
  }
  board::ConsolePutRaw("\n");
  board::semihost::Error("\n");
  board::semihost::Exit(board::kPanicExitStatus);
}

}  // namespace arch

std::size_t board::HeapRoom() { return static_cast<std::size_t>(__heap_end - __heap_start); }
