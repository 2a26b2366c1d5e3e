// The Ethernet interface, routes and address texts (being written).
#include "torva/netif.h"

DeviceRecord devEth0{nullptr, "eth0", 3, 0, 0, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int SysDhcpIfConfig(const char*, const std::uint8_t*, std::uint32_t) { return -1; }
int SysNetIfConfig(const char*, const std::uint8_t*, std::uint32_t, std::uint32_t) { return -1; }
int SysIpRouteAdd(std::uint32_t, std::uint32_t, std::uint32_t, DeviceRecord*) { return -1; }
std::uint32_t SysInetAddr(const char*) { return 0xFFFFFFFFu; }
char* SysInetNtoa(std::uint32_t) {
  static char text[16] = "0.0.0.0";
  return text;
}
