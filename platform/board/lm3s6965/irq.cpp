// Interrupts: the NVIC, every external line's vector on one dispatcher that
// reads the line from IPSR and calls its handler, and SysTick as the 1 ms
// tick. The tick's handler only counts: interrupt handlers never switch
// threads; the kernel sees the time move at its next switch or when the
// idle wait wakes. PendSV, the switch, has the lowest priority; the tick
// and the devices one above it, the same for all, so no handler interrupts
// another.
#include <cstdint>

#include "../../kernel/processor.h"
#include "board_map.h"
#include "board_port.h"
#include "tick_count.h"

namespace {

volatile std::uint32_t& Reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

// The System Control Space.
constexpr std::uintptr_t kSysTickControl = 0xE000E010;
constexpr std::uintptr_t kSysTickReload = 0xE000E014;
constexpr std::uintptr_t kSysTickValue = 0xE000E018;
constexpr std::uintptr_t kNvicEnableSet = 0xE000E100;    // ISER0.., a bit a line
constexpr std::uintptr_t kNvicEnableClear = 0xE000E180;  // ICER0..
constexpr std::uintptr_t kNvicPriority = 0xE000E400;     // IPR, a byte a line
constexpr std::uintptr_t kIcsr = 0xE000ED04;
constexpr std::uintptr_t kShpr3 = 0xE000ED20;  // PendSV's and SysTick's priorities
constexpr std::uint32_t kPendStSet = 1u << 26;

// Priorities in the top bits: the part implements three of them.
constexpr std::uint8_t kPriorityDevices = 0x80;
constexpr std::uint8_t kPriorityPendSv = 0xE0;

// Enabled, interrupt on, the processor clock (12 500 counts a millisecond
// at 12.5 MHz; the 24-bit counter takes up to 16 777 216).
constexpr std::uint32_t kSysTickRun = 0x7;
constexpr std::uint32_t kCountsPerMs = board::kSystemClockHz / 1000;
static_assert(board::kSystemClockHz % 1000 == 0 && kCountsPerMs <= (1u << 24));

// The vector table has the lines up to the Ethernet MAC's (start.S).
constexpr int kLines = board::kIrqEthernet + 1;
void (*handlers[kLines])();

constinit board::TickCount ticks;
volatile std::uint32_t device_interrupts = 0;

}  // namespace

extern "C" void board_systick() { ticks.Advance(); }

extern "C" void board_irq_dispatch() {
  std::uint32_t ipsr;
  asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  const unsigned line = (ipsr & 0x1FF) - 16;
  device_interrupts = device_interrupts + 1;
  if (line < kLines && handlers[line] != nullptr)
    handlers[line]();
  else  // nobody serves it: silence it
    Reg(kNvicEnableClear + 4 * (line / 32)) = std::uint32_t{1} << (line % 32);
}

namespace board {

bool IrqAttach(int irq, void (*handler)()) {
  if (irq < 0 || irq >= kLines || handler == nullptr) return false;
  const std::uint32_t state = arch::InterruptsOff();
  handlers[irq] = handler;
  reinterpret_cast<volatile std::uint8_t*>(kNvicPriority)[irq] = kPriorityDevices;
  Reg(kNvicEnableSet + 4 * (irq / 32)) = std::uint32_t{1} << (irq % 32);
  arch::InterruptsRestore(state);
  return true;
}

void TickStart() {
  Reg(kShpr3) = std::uint32_t{kPriorityDevices} << 24 | std::uint32_t{kPriorityPendSv} << 16;
  Reg(kSysTickControl) = 0;
  Reg(kSysTickReload) = kCountsPerMs - 1;
  Reg(kSysTickValue) = 0;  // any write: the count starts from the reload
  Reg(kSysTickControl) = kSysTickRun;
  arch::InterruptsRestore(0);  // PRIMASK clear: interrupts on
}

std::uint64_t TickMilliseconds() { return ticks.Read(); }

std::uint32_t DeviceInterruptCount() { return device_interrupts; }

// The tick's count and the phase of the counter within it (it counts down
// from kCountsPerMs - 1). A reload whose interrupt is not yet counted (a
// caller with interrupts masked) shows as SysTick pending with the counter
// near its top.
std::uint64_t TickMicroseconds() {
  for (;;) {
    const std::uint64_t ms = ticks.Read();
    const std::uint32_t value = Reg(kSysTickValue);
    const bool reloaded = (Reg(kIcsr) & kPendStSet) != 0;
    if (ticks.Read() != ms) continue;
    const std::uint32_t elapsed = kCountsPerMs - 1 - (value < kCountsPerMs ? value : kCountsPerMs - 1);
    std::uint64_t micros = ms * 1000 + elapsed * 1000 / kCountsPerMs;
    if (reloaded && value > kCountsPerMs / 2) micros += 1000;
    return micros;
  }
}

}  // namespace board

// The kernel's clock, here beside the count: one call fewer per read.
std::uint64_t arch::Milliseconds() { return ticks.Read(); }
