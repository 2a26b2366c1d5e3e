// qemu's lm3s6965evb (Stellaris LM3S6965, Cortex-M3): the devices the port
// uses, their addresses and their lines on the NVIC (external interrupt
// numbers, exception number less 16).
#pragma once

#include <cstdint>

namespace board {

// The system clock from RCC's reset value (SYSDIV 15: 200 MHz / 16); the
// image leaves RCC alone. SysTick counts it (CLKSOURCE 1: this part has no
// reference clock).
inline constexpr std::uint32_t kSystemClockHz = 12'500'000;

inline constexpr std::uintptr_t kUartBase = 0x4000C000;  // UART0, the console
// The UART runs on the system clock. qemu leaves the model's clock input
// unconnected and ignores the divisors; the value is what the part needs.
inline constexpr std::uint32_t kUartClockHz = kSystemClockHz;
inline constexpr int kIrqUart = 5;
inline constexpr std::uintptr_t kEthernetBase = 0x40048000;  // the Ethernet MAC
inline constexpr int kIrqEthernet = 42;

}  // namespace board
