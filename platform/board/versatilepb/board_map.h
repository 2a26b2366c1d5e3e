// qemu's versatilepb: the devices the port uses, their addresses and their
// lines on the PL190 interrupt controller.
#pragma once

#include <cstdint>

namespace board {

inline constexpr std::uintptr_t kUartBase = 0x101f1000;  // PL011 UART0, the console
inline constexpr std::uint32_t kUartClockHz = 24'000'000;
inline constexpr int kIrqUart = 12;
inline constexpr int kIrqTimer0 = 4;  // SP804 timers 0 and 1, the tick
inline constexpr std::uintptr_t kEthernetBase = 0x10010000;  // SMC91C111
inline constexpr int kIrqEthernet = 25;

}  // namespace board
