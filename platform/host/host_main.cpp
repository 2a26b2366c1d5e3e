// The program `torva`: parses the options, takes the ports and the EEPROM
// image, loads the stored host name, then starts the kernel with the
// application's thread "main".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../services/services.h"
#include "access_log.h"
#include "options.h"
#include "port_io.h"
#include "port_kernel.h"
#include "torva/heap.h"
#include "torva/nvmem.h"
#include "torva/port.h"
#include "torva/port_extensions.h"

namespace {

constexpr int kExitUnavailable = 1;  // a port or the EEPROM image could not be had
constexpr int kExitUsage = 2;

void RunApplication(void*) { app::main(); }

}  // namespace

int main(int argc, char** argv) {
  host::Options& options = host::CurrentOptions();
  switch (host::ParseOptions(argc, argv, options, stderr)) {
    case host::ParseResult::kHelp:
      host::PrintUsage(stdout);
      return 0;
    case host::ParseResult::kVersion:
      host::PrintVersion(stdout);
      return 0;
    case host::ParseResult::kBadOption:
      return kExitUsage;
    case host::ParseResult::kRun:
      break;
  }
  if (host::LoadSettings(options, stderr) != 0) return kExitUsage;
  if (options.access_log != nullptr) {
    if (host::AccessLogOpen(options.access_log, stderr) != 0) return kExitUsage;
    host::TcpLogRequests();
  }

  if (host::TcpCheckHttpPort() != 0) {
    std::fprintf(stderr, "torva: cannot serve HTTP on port %u: %s\n", options.http_port,
                 std::strerror(errno));
    return kExitUnavailable;
  }
  if (host::UdpCheckDiscoveryPort() != 0) {
    if (errno == EWOULDBLOCK)
      std::fprintf(stderr, "torva: the discovery port %u is in use by another instance (lock %s)\n",
                   options.discovery_port, host::UdpDiscoveryLockPath());
    else
      std::fprintf(stderr, "torva: cannot use the discovery port %u: %s\n", options.discovery_port,
                   std::strerror(errno));
    return kExitUnavailable;
  }
  if (SysHeapInit(options.heap) != 0) {
    std::fprintf(stderr, "torva: cannot set up a heap of %zu bytes\n", options.heap);
    return kExitUnavailable;
  }
  if (SysNvMemOpen(options.nvram) != 0) return kExitUnavailable;
  services::LoadHostName();

  if (options.ifname == nullptr)
    std::fprintf(stderr, "torva: serving HTTP on 127.0.0.1:%u\n", host::TcpHostPort(80));
  else
    std::fprintf(stderr, "torva: serving HTTP on port %u of %s\n", host::TcpHostPort(80),
                 options.ifname);
  std::fflush(stderr);
  host::Boot(RunApplication, nullptr);
}
