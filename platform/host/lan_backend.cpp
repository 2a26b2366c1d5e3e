// LAN mode: devEth0 is a real Linux interface (normally inside a network
// namespace). Addresses, routes and the hardware address are applied to it
// over rtnetlink, the device's sockets are tied to it, and DHCP is the real
// client of dhcp_client.cpp.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "../services/netif_setup.h"
#include "dhcp_client.h"
#include "lan_netlink.h"
#include "netif_backend.h"
#include "torva/netconfig.h"

// Referenced from the link options so that this file, and with it the strong
// MakeLanBackend, is always part of the program.
extern "C" {
extern const int torva_lan_backend_anchor;
const int torva_lan_backend_anchor = 1;
}

namespace host {
namespace {

class LanBackend final : public NetBackend {
 public:
  LanBackend(const char* ifname, int index) : index_(index) {
    std::snprintf(ifname_, sizeof ifname_, "%s", ifname);
  }

  // As at power-up: link up, no address left over from an earlier run.
  bool Start() { return lan::SetLinkUp(index_) && lan::FlushAddresses(index_); }

  int SetHardwareAddress(const std::uint8_t (&mac)[6]) override {
    return lan::SetHardwareAddress(index_, mac) ? 0 : -1;
  }
  int SetAddress(std::uint32_t address, std::uint32_t mask) override {
    return lan::SetAddress(index_, address, mask) ? 0 : -1;
  }
  int AddRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway) override {
    return lan::SetRoute(index_, destination, mask, gateway) ? 0 : -1;
  }

  int RunDhcp(std::uint32_t wait_ms) override {
    dhcp::Request request;
    request.ifname = ifname_;
    if (!services::NoHardwareAddress(confnet.mac_address)) {
      std::memcpy(request.mac, confnet.mac_address, sizeof request.mac);
    } else {
      lan::GetHardwareAddress(index_, request.mac);
    }
    // The stored address is asked for again first.
    if ((ConfigAddress(confnet.ip_address) & ConfigAddress(confnet.netmask)) != 0)
      request.previous_address = ConfigAddress(confnet.ip_address);
    request.events.changed = &LanBackend::LeaseChanged;
    request.events.lost = &LanBackend::LeaseLost;
    dhcp::Lease lease;
    if (dhcp::Obtain(request, wait_ms, &lease) != 0) return -1;
    Apply(lease);
    return 0;
  }

  std::uint32_t BroadcastTarget() override { return htonl(INADDR_BROADCAST); }
  std::uint32_t ListenAddress() override { return htonl(INADDR_ANY); }

  int PrepareSocket(int fd) override {
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname_,
                      static_cast<socklen_t>(std::strlen(ifname_))) == 0
               ? 0
               : -1;
  }

 private:
  static void Apply(const dhcp::Lease& lease) {
    InterfaceSetUp(lease.address, lease.mask, lease.router);
    // The router option is the lease's default route.
    if (lease.router != 0) Backend().AddRoute(0, 0, lease.router);
  }
  static void LeaseChanged(const dhcp::Lease& lease) { Apply(lease); }
  static void LeaseLost() {
    std::fprintf(stderr, "torva: DHCP lease ended without renewal\n");
    if (instance != nullptr) lan::FlushAddresses(instance->index_);
  }

 public:
  static inline LanBackend* instance = nullptr;

 private:

  char ifname_[IFNAMSIZ] = {};
  int index_;
};

}  // namespace

NetBackend* MakeLanBackend(const char* ifname) {
  const int index = lan::InterfaceIndex(ifname);
  if (index == 0) {
    std::fprintf(stderr, "torva: there is no interface '%s'\n", ifname);
    return nullptr;
  }
  LanBackend*& backend = LanBackend::instance;
  if (backend == nullptr) backend = new (std::nothrow) LanBackend(ifname, index);
  if (backend == nullptr || !backend->Start()) return nullptr;
  return backend;
}

}  // namespace host
