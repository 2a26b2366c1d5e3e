// The serial console "uart0": output only, to the program's standard output,
// with a carriage return added after each line feed as the serial line
// expects.
//
// All threads share the console, and the C library holds a stream's lock
// while it calls the device. A console write therefore never hands the
// processor over: it writes on the host thread until the bytes are out.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "port_io.h"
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

int ConsoleWrite(FileRecord*, const void* buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return -1;
  const auto* in = static_cast<const char*>(buffer);
  char out[512];
  std::size_t used = 0;
  for (int i = 0; i < size; ++i) {
    out[used++] = in[i];
    if (in[i] == '\n') out[used++] = '\r';
    if (used >= sizeof out - 1) {
      if (!WriteOut(out, used)) return -1;
      used = 0;
    }
  }
  if (used > 0 && !WriteOut(out, used)) return -1;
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

namespace port {

void ConsoleSetOutput(int fd) { output_fd = fd; }
std::uint32_t ConsoleBitRate() { return bit_rate; }
std::uint32_t ConsoleDivisor() { return divisor; }

}  // namespace port
