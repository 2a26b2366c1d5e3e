// The connection service threads: each accepts a connection on port 80,
// waits while memory is low, serves one request on a stream over the socket,
// and closes it.
#include "app/service.h"

#include <cstdint>
#include <cstdio>

#include "http/httpd.h"
#include "torva/port.h"

namespace {

// Service thread settings.
constexpr std::uint16_t kServicePort = 80;
constexpr unsigned long kHeapThreshold = 4096;
constexpr std::uint32_t kLowMemoryWaitMs = 1000;
constexpr std::uint32_t kSocketRetryMs = 5000;

// A service thread's console line: its number in brackets, then `text`,
// which starts with a blank.
void ServiceLine(unsigned number, const char* text) {
  WriteDecimal(stdout, number, ']', '[');
  fputs(text, stdout);
}

}  // namespace

void Service(void* argument) {
  const unsigned number = static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(argument));
  for (;;) {
    FileRecord* socket = SysTcpCreateSocket();
    if (socket == nullptr) {
      ServiceLine(number, " Creating socket failed\n");
      SysSleep(kSocketRetryMs);
      continue;
    }
    // A fresh socket is closed, so the accept cannot be refused.
    SysTcpAccept(socket, kServicePort);
    ServiceLine(number, " Connected, ");
    WriteDecimal(stdout, SysHeapAvailable(), ' ');
    fputs("bytes free\n", stdout);
    while (SysHeapAvailable() < kHeapThreshold) {
      ServiceLine(number, " Low mem\n");
      SysSleep(kLowMemoryWaitMs);
    }
    FILE* stream = _fdopen(socket, "r+b");
    if (stream == nullptr) {
      ServiceLine(number, " Creating stream device failed\n");
    } else {
      SysHttpProcessRequest(stream);
      fclose(stream);
    }
    SysTcpCloseSocket(socket);
    ServiceLine(number, " Disconnected\n");
  }
}
