// Interrupts: the PL190 vectored interrupt controller used as a plain one
// (the dispatcher reads the status and calls each active line's handler),
// and the SP804 timer 0 as the 1 ms tick. The tick's handler only counts:
// interrupt handlers never switch threads; the kernel sees the time move at
// its next switch or when the idle wait wakes.
#include <cstdint>

#include "../../kernel/processor.h"
#include "board_map.h"
#include "board_port.h"
#include "tick_count.h"

namespace {

template <typename T = std::uint32_t>
volatile T& Reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile T*>(address);
}

// PL190 at 0x10140000.
constexpr std::uintptr_t kVic = 0x10140000;
constexpr std::uintptr_t kVicIrqStatus = kVic + 0x000;
constexpr std::uintptr_t kVicIntEnable = kVic + 0x010;
constexpr std::uintptr_t kVicIntEnClear = kVic + 0x014;

// The secondary controller at 0x10003000: lines 21 to 30 (the SMC91C111 is
// 25) reach the VIC's line of the same number only when passed through.
constexpr std::uintptr_t kSicPicEnableSet = 0x10003000 + 0x020;
constexpr int kSicFirstPassThrough = 21;
constexpr int kSicLastPassThrough = 30;

// SP804 timer 0 at 0x101e2000, clocked at 1 MHz on this board.
constexpr std::uintptr_t kTimer0 = 0x101e2000;
constexpr std::uintptr_t kTimerLoad = kTimer0 + 0x00;
constexpr std::uintptr_t kTimerControl = kTimer0 + 0x08;
constexpr std::uintptr_t kTimerIntClear = kTimer0 + 0x0C;
constexpr std::uintptr_t kTimerValue = kTimer0 + 0x04;
constexpr std::uintptr_t kTimerRawStatus = kTimer0 + 0x10;
constexpr std::uint32_t kTimerClockHz = 1'000'000;
// Enabled, periodic, interrupt on, 32-bit counter, no prescaler.
constexpr std::uint32_t kTimerRun = 0x80 | 0x40 | 0x20 | 0x02;

constexpr int kLines = 32;
void (*handlers[kLines])();

constinit board::TickCount ticks;
volatile std::uint32_t device_interrupts = 0;

void TickHandler() {
  Reg(kTimerIntClear) = 1;
  ticks.Advance();
}

}  // namespace

extern "C" void board_irq_dispatch() {
  std::uint32_t active = Reg(kVicIrqStatus);
  if (active & ~(std::uint32_t{1} << board::kIrqTimer0)) device_interrupts = device_interrupts + 1;
  while (active != 0) {
    const int line = __builtin_ctz(active);
    active &= active - 1;
    if (handlers[line] != nullptr)
      handlers[line]();
    else
      Reg(kVicIntEnClear) = std::uint32_t{1} << line;  // nobody serves it: silence it
  }
}

namespace board {

bool IrqAttach(int irq, void (*handler)()) {
  if (irq < 0 || irq >= kLines || handler == nullptr) return false;
  const std::uint32_t state = arch::InterruptsOff();
  handlers[irq] = handler;
  if (irq >= kSicFirstPassThrough && irq <= kSicLastPassThrough)
    Reg(kSicPicEnableSet) = std::uint32_t{1} << irq;
  Reg(kVicIntEnable) = std::uint32_t{1} << irq;
  arch::InterruptsRestore(state);
  return true;
}

void TickStart() {
  Reg(kTimerControl) = 0;
  Reg(kTimerLoad) = kTimerClockHz / 1000;
  Reg(kTimerIntClear) = 1;
  IrqAttach(kIrqTimer0, TickHandler);
  Reg(kTimerControl) = kTimerRun;
  arch::InterruptsRestore(0);  // I bit clear: interrupts on
}

std::uint64_t TickMilliseconds() { return ticks.Read(); }

std::uint32_t DeviceInterruptCount() { return device_interrupts; }

// The tick's count and the phase of the counter within it (it counts down
// from 999 at 1 MHz). A reload whose interrupt is not yet counted shows as
// the raw status with the counter near its top.
std::uint64_t TickMicroseconds() {
  constexpr std::uint32_t kTickMicros = 1000;
  for (;;) {
    const std::uint64_t ms = ticks.Read();
    std::uint32_t value = Reg(kTimerValue);
    const bool reloaded = (Reg(kTimerRawStatus) & 1) != 0;
    if (ticks.Read() != ms) continue;
    if (value >= kTickMicros) value = kTickMicros - 1;
    std::uint64_t micros = ms * kTickMicros + (kTickMicros - 1 - value);
    if (reloaded && value > kTickMicros / 2) micros += kTickMicros;
    return micros;
  }
}

}  // namespace board

// The kernel's clock, here beside the count: one call fewer per read.
std::uint64_t arch::Milliseconds() { return ticks.Read(); }
