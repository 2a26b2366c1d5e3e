// The serial console "uart0": output only, to the program's standard output,
// with a carriage return added after each line feed as the serial line
// expects.
//
// Like a UART it has a transmit buffer: while the kernel runs, a write only
// fills the buffer, and the buffer goes out when the idle thread runs, when
// it is full, at exit and on a crash, so every line reaches standard output
// whole and in order. Before the kernel runs every write goes out at once.
//
// All threads share the console, and the C library holds a stream's lock
// while it calls the device. A console write therefore never hands the
// processor over (the host architecture checks): it writes on the host
// thread until the bytes are out.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../services/console_line.h"
#include "arch/host_arch.h"
#include "port_io.h"
#include "port_kernel.h"
#include "torva/console.h"
#include "torva/netif.h"

namespace {

// The serial port's input clock; the divisor is clock / (16 * rate).
constexpr std::uint64_t kProcessorClockHz = 48'000'000;
constexpr std::uint32_t kDefaultBitRate = 115200;

constexpr std::uint32_t DivisorFor(std::uint32_t rate) {
  return static_cast<std::uint32_t>((kProcessorClockHz + 8ull * rate) / (16ull * rate));
}

int output_fd = STDOUT_FILENO;
std::uint32_t bit_rate = kDefaultBitRate;
std::uint32_t divisor = DivisorFor(kDefaultBitRate);

FileRecord console_file{nullptr, &devDebug0, nullptr};

// The transmit buffer; what the C library's lock protects is the stream, so
// `busy` marks the device call it makes under it.
constexpr std::size_t kTransmitBuffer = 8192;
constexpr std::size_t kUnbufferedChunk = 512;  // what one write takes before boot
char transmit[kTransmitBuffer];
std::size_t queued = 0;
bool busy = false;
bool flush_at_exit = false;

bool WriteOut(const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(output_fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output: wait here, as a UART waits for its FIFO.
      pollfd ready{output_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

bool Flush() {
  const std::size_t length = queued;
  queued = 0;
  return length == 0 || WriteOut(transmit, length);
}

// Before the kernel runs the buffer is written out after every write, which
// a device with its interrupts still off would do as well.
int ConsoleWrite(FileRecord*, const void* buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return -1;
  const bool buffered = kernel::Booted();
  if (buffered && !flush_at_exit) {
    flush_at_exit = true;
    std::atexit(host_arch::ConsoleFlush);
  }
  busy = true;
  const auto* in = static_cast<const char*>(buffer);
  const std::size_t limit = buffered ? kTransmitBuffer : kUnbufferedChunk;
  bool ok = services::ConsoleOut(in, static_cast<std::size_t>(size), [limit](char c) {
    if (queued >= limit && !Flush()) return false;
    transmit[queued++] = c;
    return true;
  });
  if (ok && !buffered) ok = Flush();
  busy = false;
  return ok ? size : -1;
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
  bit_rate = rate;
  divisor = DivisorFor(rate);
  return 0;
}

// One console: every open hands out the same record, and closing it is a
// no-op.
FileRecord* ConsoleOpen(DeviceRecord*, const char*, int, int) { return &console_file; }
int ConsoleClose(FileRecord*) { return 0; }
long ConsoleSize(FileRecord*) { return -1; }

}  // namespace

// clang-format off
DeviceRecord devDebug0{
    nullptr, "uart0", 0 /* serial port */, 0, 0, nullptr, nullptr,
    nullptr,  // init
    ConsoleIoctl, ConsoleRead, ConsoleWrite, ConsoleOpen, ConsoleClose, ConsoleSize};
// clang-format on

namespace host_arch {

void ConsoleFlush() { Flush(); }
bool ConsoleBusy() { return busy; }

}  // namespace host_arch

namespace host {

void ConsoleSetOutput(int fd) {
  Flush();
  output_fd = fd;
}
std::uint32_t ConsoleBitRate() { return bit_rate; }
std::uint32_t ConsoleDivisor() { return divisor; }

}  // namespace host
