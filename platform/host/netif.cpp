// The Ethernet device "eth0": the interface set-up's primitives (its rules
// are platform/services/netif_setup.h), routes and address texts. What is
// applied to the host goes through the backend (netif_backend.h).
#include "torva/netif.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../services/netif_setup.h"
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

int SetMac(const std::uint8_t (&mac)[6]) {
  if (backend->SetHardwareAddress(mac) != 0) return -1;
  std::memcpy(eth.mac, mac, sizeof eth.mac);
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

// The address, its mask and the subnet route, which replaces the last one.
int SetAddress(std::uint32_t address, std::uint32_t mask) {
  Route* subnet = NewRoute(address & mask, mask, 0, &devEth0, true);
  if (subnet == nullptr) return -1;
  if (backend->SetAddress(address, mask) != 0) {
    SysHeapFree(subnet);
    return -1;
  }
  eth.address = address;
  eth.mask = mask;
  DropSubnetRoutes();
  AppendRoute(subnet);
  return 0;
}

const services::NetifPort kNetifPort = {
    SetAddress,
    SetMac,
    [] { return static_cast<const std::uint8_t*>(eth.mac); },
    [](std::uint32_t wait_ms) { return backend->RunDhcp(wait_ms); },
};

// devEth0's initialisation: selects the backend. An --ifname that names no
// interface of the host fails the registration.
int EthInit(DeviceRecord*) {
  services::NetifUsePort(&kNetifPort);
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

__attribute__((weak)) NetBackend* MakeLanBackend(const char* ifname) {
  std::fprintf(stderr, "torva: LAN mode (--ifname %s) is not available in this build\n", ifname);
  if (kernel::Booted()) Shutdown(2);
  std::exit(2);
}

int InterfaceSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  return services::NetifSetUp(address, mask, gateway) == services::NetifResult::kDone ? 0 : -1;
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

// clang-format off
DeviceRecord devEth0{
    nullptr, "eth0", 3 /* Ethernet controller */, 0, 0, nullptr, nullptr,
    host::EthInit,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // no file operations
// clang-format on

int SysNetIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t address,
                   std::uint32_t mask) {
  if (!host::Present(ifname)) return -1;
  return services::NetifConfig(mac, address, mask);
}

int SysDhcpIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  if (!host::Present(ifname)) return -1;
  const host::Options& options = host::CurrentOptions();
  return services::NetifDhcpConfig(ifname, mac,
                                   options.dhcp_timeout_set ? options.dhcp_timeout_ms : wait_ms);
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
