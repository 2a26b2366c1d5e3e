// The ARM7TDMI/ARM926 processor under the portable kernel: a thread's first
// frame, the switch (torva_switch in start.S), interrupt masking with the
// CPSR's I bit, the wait for an interrupt and the modes.
#include <cstdint>

#include "../../kernel/kernel_port.h"
#include "../../kernel/processor.h"
#include "board_port.h"

extern "C" {
void torva_switch(void** save, void* load);
std::uint32_t torva_interrupts_off();
void torva_interrupts_restore(std::uint32_t cpsr);
std::uint32_t torva_cpsr();
void torva_wait_for_interrupt();
}

namespace {

constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kModeSvc = 0x13;

// The frame torva_switch pops on the first switch to a new context: r4-r11
// and the return address, which enters `start` (a Thumb address) by bx.
struct FirstFrame {
  std::uint32_t r4_r11[8];
  void (*entry)();
};
static_assert(sizeof(FirstFrame) == 36);

}  // namespace

namespace arch {

void ContextInit(Context& context, void* low, void* high, void (*start)()) {
  context.stack_low = low;
  context.stack_high = high;
  const auto top = reinterpret_cast<std::uintptr_t>(high) & ~std::uintptr_t{7};  // AAPCS: 8
  auto* frame = reinterpret_cast<FirstFrame*>(top - sizeof(FirstFrame));
  *frame = FirstFrame{{}, start};
  context.resume = frame;
}

void ContextSwitch(Context& from, Context& to) { torva_switch(&from.resume, to.resume); }

void ContextExit(Context& from, Context& to) {
  torva_switch(&from.resume, to.resume);
  kernel::Fatal("an ended thread was resumed");
}

void ContextStarted(Context&) {}

Context& BootContext() {
  static Context boot{};
  return boot;
}

std::uint32_t InterruptsOff() { return torva_interrupts_off(); }
void InterruptsRestore(std::uint32_t state) { torva_interrupts_restore(state); }

}  // namespace arch

namespace board {

void WaitForInterrupt() { torva_wait_for_interrupt(); }
// Threads and the boot run in SVC mode; handlers in IRQ, abort or undefined.
bool InThreadMode() { return (torva_cpsr() & kModeMask) == kModeSvc; }

}  // namespace board

// start.S's exception vectors other than reset and IRQ.
extern "C" void board_fault(int kind, std::uintptr_t address) {
  static const char* const kinds[] = {
      "?",          "undefined instruction", "software interrupt", "prefetch abort",
      "data abort", "fast interrupt"};
  arch::Panic(kinds[kind >= 1 && kind <= 5 ? kind : 0], reinterpret_cast<void*>(address));
}
