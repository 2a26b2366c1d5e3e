// The application's start-up: console, banner, network, discovery, the file
// store, the page registrations, and the four service threads.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/diag.h"
#include "app/form.h"
#include "app/service.h"
#include "app/wheel.h"
#include "fs/uromfs.h"
#include "http/asp.h"
#include "http/auth.h"
#include "http/cgi.h"
#include "http/files.h"
#include "http/ssi.h"
#include "net/discover.h"
#include "torva/console.h"
#include "torva/port.h"

namespace {

// Start-up settings.
constexpr const char kConsoleDevice[] = "uart0";
constexpr std::uint32_t kConsoleBitRate = 115200;
constexpr std::uint32_t kConsoleSettleMs = 200;
constexpr const char kInterface[] = "eth0";
constexpr std::uint32_t kDhcpWaitMs = 60000;
// Seven bytes, the seventh 0; the first six are the address.
constexpr std::uint8_t kFallbackMac[7] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35, 0x00};
constexpr const char kFallbackAddress[] = "192.168.192.35";
constexpr const char kFallbackMask[] = "255.255.255.0";
constexpr const char kFallbackGateway[] = "192.168.192.1";
constexpr std::uint16_t kDiscoveryPort = 0;   // the responder's default port
constexpr std::uint32_t kDiscoveryFlags = 1;  // announce at start
constexpr const char kProtectedDirectory[] = "cgi-bin";
constexpr const char kServiceThreadName[] = "httpd0";
constexpr int kServiceThreadCount = 4;
constexpr std::size_t kServiceStackSize = 1024;
constexpr std::uint32_t kParkMs = 60000;

struct CgiRegistration {
  const char* name;
  CgiHandler handler;
};
constexpr CgiRegistration kCgis[] = {
    {"wheel.cgi", WheelCgi},      {"threads.cgi", ShowThreads}, {"timers.cgi", ShowTimers},
    {"sockets.cgi", ShowSockets}, {"form.cgi", ShowForm},
};

// Registered for the protected directory when no credentials were configured:
// longer than any Authorization line the request reader takes in (its line
// buffer holds 256 bytes), so no client can present it and nobody is admitted.
// The registration keeps a copy, so the text is made in a heap block for the
// moment rather than kept in flash.
constexpr std::size_t kNobodyLength = 256;

void RegisterNobody() {
  const HeapBlock text(kNobodyLength + 1);
  if (!text) return;
  char* const t = text.get();
  std::memset(t, '-', kNobodyLength);
  t[0] = ':';
  t[kNobodyLength] = '\0';
  SysRegisterAuth(kProtectedDirectory, t);
}

void OpenConsole() {
  SysRegisterDevice(&devDebug0, 0, 0);
  _freopen(kConsoleDevice, "w", stdout);
  std::uint32_t rate = kConsoleBitRate;
  _ioctl(_fileno(stdout), kIoctlBitRate, &rate);
  SysSleep(kConsoleSettleMs);
}

// No stored configuration: DHCP with the built-in MAC, else the fixed
// fallback address.
void InitialBoot() {
  std::uint8_t mac[sizeof kFallbackMac];
  std::memcpy(mac, kFallbackMac, sizeof mac);
  printf("initial boot...");
  if (SysDhcpIfConfig(kInterface, mac, kDhcpWaitMs) == 0) return;

  const std::uint32_t address = SysInetAddr(kFallbackAddress);
  const std::uint32_t mask = SysInetAddr(kFallbackMask);
  const std::uint32_t gateway = SysInetAddr(kFallbackGateway);
  printf("No DHCP...");
  if (SysNetIfConfig(kInterface, mac, address, mask) != 0) {
    puts("failed");
    return;
  }
  if (gateway != 0) {
    printf("hard coded gate...");
    SysIpRouteAdd(0, 0, gateway, &devEth0);
  }
  puts("OK");
}

void BringUpNetwork() {
  printf("Configure %s...", kInterface);
  if (SysNetLoadConfig(kInterface) == 0) {
    puts(SysDhcpIfConfig(kInterface, nullptr, kDhcpWaitMs) != 0 ? "failed" : "OK");
  } else {
    InitialBoot();
  }
  printf("%s ready\n", SysInetNtoa(ConfigAddress(confnet.ip_address)));
}

void RegisterPages() {
  SysRegisterDevice(&devUrom, 0, 0);
  for (const CgiRegistration& cgi : kCgis) SysRegisterCgi(cgi.name, cgi.handler);
  const char* credentials = SysSettingDirectoryCredentials();
  if (credentials != nullptr)
    SysRegisterAuth(kProtectedDirectory, credentials);
  else
    RegisterNobody();
  SysRegisterSsi();
  SysRegisterAsp();
  SysRegisterAspCallback(ASPCallback);
}

void StartServiceThreads() {
  for (std::uintptr_t number = 1; number <= kServiceThreadCount; ++number)
    SysThreadCreate(kServiceThreadName, Service, reinterpret_cast<void*>(number),
                    kServiceStackSize);
}

}  // namespace

namespace app {

void main() {
  OpenConsole();
  printf("\n\nTorvaOS %s HTTP Daemon...", SysVersionString());
  if (SysRegisterDevice(&devEth0, 0, 0) != 0) puts("Registering device failed");
  BringUpNetwork();
  SysRegisterDiscovery(SysSettingDiscoveryMask(), kDiscoveryPort, kDiscoveryFlags);
  RegisterPages();
  StartServiceThreads();
  SysThreadSetPriority(kLowestLivePriority);
  for (;;) SysSleep(kParkMs);
}

}  // namespace app

