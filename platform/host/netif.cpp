// The Ethernet device "eth0", the interface set-up with its record writes,
// DHCP set-up, routes and address texts. What is applied to the host goes
// through the backend (netif_backend.h); this file holds the rules.
#include "torva/netif.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netif_backend.h"
#include "options.h"
#include "port_kernel.h"
#include "torva/heap.h"
#include "torva/netconfig.h"

namespace host {
namespace {

// Host mode: the device shares the host's stack, so the configuration lives
// only in the port's state and the record.
class HostBackend final : public NetBackend {
 public:
  int SetHardwareAddress(const std::uint8_t (&)[6]) override { return 0; }
  int SetAddress(std::uint32_t, std::uint32_t) override { return 0; }
  int AddRoute(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  // No DHCP server is reachable from here: fail at once instead of waiting.
  int RunDhcp(std::uint32_t) override { return -1; }
  // 127.255.255.255: the broadcast stays on this machine and reaches every
  // socket bound to the port on 0.0.0.0.
  std::uint32_t BroadcastTarget() override { return htonl(0x7FFFFFFFu); }
  std::uint32_t ListenAddress() override { return htonl(INADDR_LOOPBACK); }
  int PrepareSocket(int) override { return 0; }
};

HostBackend host_backend;
NetBackend* backend = &host_backend;

constexpr std::uint32_t kDefaultMask = 0x00FFFFFFu;  // 255.255.255.0 in network order

struct Route {
  Route* next;
  std::uint32_t destination;
  std::uint32_t mask;
  std::uint32_t gateway;
  DeviceRecord* device;
  bool subnet;  // the interface's own subnet route, replaced with its address
};

struct Interface {
  std::uint8_t mac[6];
  std::uint32_t address;
  std::uint32_t mask;
  Route* routes;
};
Interface eth{};

bool Present(const char* ifname) {
  return ifname != nullptr && SysDeviceLookup(ifname) == &devEth0;
}

bool AllBytes(const std::uint8_t (&mac)[6], std::uint8_t value) {
  for (std::uint8_t byte : mac) {
    if (byte != value) return false;
  }
  return true;
}

int SetMac(const std::uint8_t* mac) {
  std::uint8_t copy[6];
  std::memcpy(copy, mac, sizeof copy);
  if (backend->SetHardwareAddress(copy) != 0) return -1;
  std::memcpy(eth.mac, copy, sizeof eth.mac);
  return 0;
}

void AppendRoute(Route* route) {
  Route** link = &eth.routes;
  while (*link != nullptr) link = &(*link)->next;
  *link = route;
}

void DropSubnetRoutes() {
  for (Route** link = &eth.routes; *link != nullptr;) {
    Route* route = *link;
    if (route->subnet) {
      *link = route->next;
      SysHeapFree(route);
    } else {
      link = &route->next;
    }
  }
}

Route* NewRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                DeviceRecord* device, bool subnet) {
  auto* route = static_cast<Route*>(SysHeapAllocClear(sizeof(Route)));
  if (route == nullptr) return nullptr;
  *route = Route{nullptr, destination, mask, gateway, device, subnet};
  return route;
}

// The gateway rule of the interface set-up.
std::uint32_t ChooseGateway(std::uint32_t stored, std::uint32_t given, std::uint32_t address,
                            std::uint32_t mask) {
  if (given != 0) return given;
  if ((stored & mask) != (address & mask)) return 0;  // outside the new subnet
  return stored;
}

enum class SetUp { kDone, kRefused, kNotSaved };

SetUp ApplySetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  if (address == 0) address = ConfigAddress(confnet.ip_address);
  if (mask == 0) mask = kDefaultMask;
  Route* subnet = NewRoute(address & mask, mask, 0, &devEth0, true);
  if (subnet == nullptr) return SetUp::kRefused;
  if (backend->SetAddress(address, mask) != 0) {
    SysHeapFree(subnet);
    return SetUp::kRefused;
  }
  eth.address = address;
  eth.mask = mask;
  DropSubnetRoutes();
  AppendRoute(subnet);

  std::memset(confnet.interface_name, 0, sizeof confnet.interface_name);
  std::memcpy(confnet.interface_name, devEth0.name, std::strlen(devEth0.name));
  if (!AllBytes(eth.mac, 0x00)) std::memcpy(confnet.mac_address, eth.mac, sizeof eth.mac);
  const std::uint32_t new_gateway =
      ChooseGateway(ConfigAddress(confnet.gateway), gateway, address, mask);
  SetConfigAddress(confnet.ip_address, address);
  SetConfigAddress(confnet.netmask, mask);
  SetConfigAddress(confnet.gateway, new_gateway);
  return SysNetSaveConfig() == 0 ? SetUp::kDone : SetUp::kNotSaved;
}

// The interface is up once it has an address, whether or not its record
// could be stored.
int Configure(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  return ApplySetUp(address, mask, gateway) == SetUp::kRefused ? -1 : 0;
}

// The fixed address and the stored address are configured with the stored
// gateway, which becomes the interface's default route as a lease's router
// does: without it the device answers nothing beyond its subnet.
int ConfigureWithGateway(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  if (Configure(address, mask, gateway) != 0) return -1;
  const std::uint32_t in_use = ConfigAddress(confnet.gateway);
  if (in_use != 0) SysIpRouteAdd(0, 0, in_use, &devEth0);
  return 0;
}

// An address and mask whose AND is non-zero.
bool Usable(const std::uint8_t (&address)[4], const std::uint8_t (&mask)[4]) {
  return (ConfigAddress(address) & ConfigAddress(mask)) != 0;
}

// devEth0's initialisation: selects the backend. An --ifname that names no
// interface of the host fails the registration.
int EthInit(DeviceRecord*) {
  const char* ifname = CurrentOptions().ifname;
  if (ifname == nullptr) {
    backend = &host_backend;
    return 0;
  }
  if (if_nametoindex(ifname) == 0) {
    std::fprintf(stderr, "torva: option '--ifname': there is no interface '%s'\n", ifname);
    return -1;
  }
  NetBackend* lan = MakeLanBackend(ifname);
  if (lan == nullptr) return -1;
  backend = lan;
  return 0;
}

}  // namespace

NetBackend& Backend() { return *backend; }

bool NoHardwareAddress(const std::uint8_t (&mac)[6]) {
  return AllBytes(mac, 0x00) || AllBytes(mac, 0xFF);
}

__attribute__((weak)) NetBackend* MakeLanBackend(const char* ifname) {
  std::fprintf(stderr, "torva: LAN mode (--ifname %s) is not available in this build\n", ifname);
  if (kernel::Booted()) Shutdown(2);
  std::exit(2);
}

int InterfaceSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  return ApplySetUp(address, mask, gateway) == SetUp::kDone ? 0 : -1;
}

InterfaceView CurrentInterface() {
  InterfaceView view{Present(devEth0.name), {}, eth.address, eth.mask};
  std::memcpy(view.mac, eth.mac, sizeof view.mac);
  return view;
}

int CurrentRoutes(RouteView* out, int max) {
  int count = 0;
  for (const Route* route = eth.routes; route != nullptr; route = route->next, ++count) {
    if (count < max) out[count] = RouteView{route->destination, route->mask, route->gateway};
  }
  return count;
}

void ResetInterfaceForTest() {
  while (eth.routes != nullptr) {
    Route* next = eth.routes->next;
    SysHeapFree(eth.routes);
    eth.routes = next;
  }
  eth = Interface{};
}

}  // namespace host

using host::ConfigureWithGateway;

// clang-format off
DeviceRecord devEth0{
    nullptr, "eth0", 3 /* Ethernet controller */, 0, 0, nullptr, nullptr,
    host::EthInit,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // no file operations
// clang-format on

int SysNetIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t address,
                   std::uint32_t mask) {
  if (!host::Present(ifname)) return -1;
  if (mac != nullptr && host::SetMac(mac) != 0) return -1;
  return host::InterfaceSetUp(address, mask, 0);
}

int SysDhcpIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  if (!host::Present(ifname)) return -1;
  if (host::NoHardwareAddress(host::eth.mac)) {
    if (mac == nullptr) {
      SysNetLoadConfig(ifname);
      if (!host::NoHardwareAddress(confnet.mac_address)) host::SetMac(confnet.mac_address);
    } else if (host::SetMac(mac) == 0) {
      std::memcpy(confnet.mac_address, host::eth.mac, sizeof confnet.mac_address);
    }
  }
  // A fixed address in the record: no DHCP at all.
  if (host::Usable(confnet.static_address, confnet.netmask)) {
    return ConfigureWithGateway(ConfigAddress(confnet.static_address),
                                ConfigAddress(confnet.netmask), ConfigAddress(confnet.gateway));
  }
  const host::Options& options = host::CurrentOptions();
  const std::uint32_t wait = options.dhcp_timeout_set ? options.dhcp_timeout_ms : wait_ms;
  if (host::Backend().RunDhcp(wait) == 0) return 0;
  // No lease: the address last stored, when there is one.
  if (host::Usable(confnet.ip_address, confnet.netmask)) {
    return ConfigureWithGateway(ConfigAddress(confnet.ip_address), ConfigAddress(confnet.netmask),
                                ConfigAddress(confnet.gateway));
  }
  return -1;
}

int SysIpRouteAdd(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                  DeviceRecord* device) {
  if (device == nullptr) return -1;
  host::Route* route = host::NewRoute(destination, mask, gateway, device, false);
  if (route == nullptr) return -1;
  if (host::Backend().AddRoute(destination, mask, gateway) != 0) {
    SysHeapFree(route);
    return -1;
  }
  host::AppendRoute(route);
  return 0;
}

std::uint32_t SysInetAddr(const char* text) {
  return text != nullptr ? inet_addr(text) : 0xFFFFFFFFu;
}

char* SysInetNtoa(std::uint32_t address) {
  static char text[16];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}
