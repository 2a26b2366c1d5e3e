// The serial console "uart0" on the PL011 UART0: output only, a carriage
// return after each line feed. A write waits on the transmit FIFO and never
// hands the processor over, so a line of one thread is never split by
// another's (the C library's stream locks do nothing on this board).
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "../services/console_line.h"
#include "board.h"
#include "board_internal.h"
#include "board_map.h"
#include "torva/console.h"
#include "torva/netif.h"

namespace {

constexpr std::uintptr_t kData = 0x000;
constexpr std::uintptr_t kFlags = 0x018;
constexpr std::uintptr_t kIntegerDivisor = 0x024;
constexpr std::uintptr_t kFractionDivisor = 0x028;
constexpr std::uintptr_t kLineControl = 0x02C;
constexpr std::uintptr_t kControl = 0x030;
constexpr std::uint32_t kTransmitFull = 1u << 5;
constexpr std::uint32_t kEightBitsFifo = 0x70;      // 8N1, FIFOs on
constexpr std::uint32_t kEnableTransmit = 0x101;    // UART and transmitter on

volatile std::uint32_t& Reg(std::uintptr_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(board::kUartBase + offset);
}

void PutByte(char c) {
  while (Reg(kFlags) & kTransmitFull) {
  }
  Reg(kData) = static_cast<unsigned char>(c);
}

void Put(const char* data, std::size_t length) {
  services::ConsoleOut(data, length, [](char c) {
    PutByte(c);
    return true;
  });
}

// Divisor clock / (16 * rate) in the PL011's 16.6 fixed point, rounded.
void SetBitRate(std::uint32_t rate) {
  const std::uint32_t div64 =
      static_cast<std::uint32_t>((std::uint64_t{board::kUartClockHz} * 4 + rate / 2) / rate);
  Reg(kControl) = 0;
  Reg(kIntegerDivisor) = div64 >> 6;
  Reg(kFractionDivisor) = div64 & 63;
  Reg(kLineControl) = kEightBitsFifo;  // also latches the divisors
  Reg(kControl) = kEnableTransmit;
}

FileRecord console_file{nullptr, &devDebug0, nullptr};

int ConsoleWrite(FileRecord*, const void* buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return -1;
  Put(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  return size;
}

int ConsoleRead(FileRecord*, void*, int) {
  errno = EBADF;  // the console has no input
  return -1;
}

int ConsoleIoctl(DeviceRecord*, int code, void* argument) {
  if (code != kIoctlBitRate || argument == nullptr) return -1;
  std::uint32_t rate;
  std::memcpy(&rate, argument, sizeof rate);
  if (rate == 0) return -1;
  SetBitRate(rate);
  return 0;
}

FileRecord* ConsoleOpen(DeviceRecord*, const char*, int, int) { return &console_file; }
int ConsoleClose(FileRecord*) { return 0; }
long ConsoleSize(FileRecord*) { return -1; }

}  // namespace

// clang-format off
DeviceRecord devDebug0{
    nullptr, "uart0", 0 /* serial port */, board::kUartBase, board::kIrqUart /* unused: output only */,
    nullptr, nullptr,
    nullptr,  // init
    ConsoleIoctl, ConsoleRead, ConsoleWrite, ConsoleOpen, ConsoleClose, ConsoleSize};
// clang-format on

namespace board {

void ConsoleInit() { SetBitRate(115200); }

void ConsolePutRaw(const char* text) {
  StandardOutputDrain();
  ConsoleWriteUnbuffered(text, std::strlen(text));
}

void ConsoleWriteUnbuffered(const char* data, std::size_t size) { Put(data, size); }

}  // namespace board
