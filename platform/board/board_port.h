// What a bare-metal board provides under the shared board code, in one
// place. Everything else of a board image (the kernel, the services' rules,
// the streams on newlib, semihosting, the EEPROM image, the settings, the
// start-up's order, the lwIP glue) is written once in platform/board/ and
// its net/ folder. A board is a folder platform/board/NAME/ with:
//
//   board.cmake    its sources, linker script, target processor and which
//                  units are built as ARM code (where the processor has it)
//   board_map.h    the addresses and interrupt lines below (kUartBase, ...)
//   start-up code  the vector table and the reset: .data copied from its
//                  load address, .bss zeroed, the handlers' stacks, then
//                  board_start() (startup.cpp); every fault ends in
//                  arch::Panic with its kind and address
//   linker script  the symbols named at the end of this file
//   and the primitives declared here, its console UART's clock and the
//   Ethernet controller's driver (namespace nic, net/net_port.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// The processor. Besides these it defines, of processor.h, the contexts
// (arch::ContextInit, ContextSwitch, ContextExit, ContextStarted and
// BootContext: a thread's context on its own stack, and the switch) and
// the masking of the interrupts that may touch what threads share
// (arch::InterruptsOff, arch::InterruptsRestore).
// Called with interrupts masked: sleeps until an interrupt is pending (it is
// taken once the caller restores the mask). May return at once.
void WaitForInterrupt();
// True in thread code, false in an interrupt or fault handler.
bool InThreadMode();

// The 1 ms tick (arch::Milliseconds reads it too).
void TickStart();  // starts it, and unmasks interrupts
std::uint64_t TickMilliseconds();
// Microseconds since the tick started (the clock of the TCP sequence
// numbers and the phase of the entropy samples), read without a wait.
std::uint64_t TickMicroseconds();
// Interrupts of devices other than the tick taken so far.
std::uint32_t DeviceInterruptCount();

// Calls `handler` in interrupt context whenever interrupt line `irq` of the
// board's controller is active, and enables the line. False for a bad line.
bool IrqAttach(int irq, void (*handler)());

}  // namespace board

// The linker script's symbols.
extern "C" {
extern char __heap_start[], __heap_end[];               // the platform heap's RAM
extern const char __rodata_start[], __rodata_end[];     // constants nothing writes
extern void (*__init_array_start[])(), (*__init_array_end[])();
}
