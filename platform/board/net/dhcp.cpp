// The DHCP set-up (SysDhcpIfConfig) over lwIP's DHCP client.
//
// lwIP's client runs in lwIP's timers (the receive thread). When it binds a
// lease, or a renewal changes it, the platform thread "dhcpc" writes the
// record through the interface set-up and saves it (a save sleeps, which the
// receive thread must not), then hands the result to a caller that waits.
// A stored address is asked for first (INIT-REBOOT); a server that does not
// know it stays silent or refuses, and lwIP then discovers afresh.
#include "lwip/dhcp.h"

#include <cstring>

#include "../../kernel/kernel_port.h"
#include "lwip/netif.h"
#include "lwip/prot/dhcp.h"
#include "net_port.h"
#include "torva/netconfig.h"
#include "torva/netif.h"

namespace net {

int InterfaceSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway,
                   bool apply_gateway);
bool Present(const char* ifname);

namespace {

constexpr std::size_t kThreadStack = 1024;

struct Lease {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t router;
};

ThreadRecord* client = nullptr;  // "dhcpc"
bool client_blocked = false;
ThreadRecord* caller = nullptr;  // blocked in SysDhcpIfConfig
bool running = false;            // lwIP's client is started
bool lease_pending = false;      // bound or changed, not yet written
bool bound = false;              // the record holds the current lease
Lease lease{};
char host_name[kHostNameField + 1];

// lwIP's status callback: the interface's address changed.
void StatusChanged(struct netif* interface) {
  if (!running || !dhcp_supplied_address(interface)) return;
  const Lease now{ip4_addr_get_u32(netif_ip4_addr(interface)),
                  ip4_addr_get_u32(netif_ip4_netmask(interface)),
                  ip4_addr_get_u32(netif_ip4_gw(interface))};
  if (bound && std::memcmp(&now, &lease, sizeof now) == 0) return;  // a plain renewal
  lease = now;
  lease_pending = true;
  if (client_blocked) kernel::Wake(client);
}

void Client(void*) {
  for (;;) {
    if (!lease_pending) {
      client_blocked = true;
      kernel::Block(0);
      client_blocked = false;
      continue;
    }
    lease_pending = false;
    const Lease l = lease;
    // lwIP has applied the lease; the set-up writes the record (and sets the
    // same addresses again).
    InterfaceSetUp(l.address, l.mask, l.router, true);
    bound = true;
    if (caller != nullptr) kernel::Wake(caller);
  }
}

bool Usable(const std::uint8_t (&address)[4], const std::uint8_t (&mask)[4]) {
  return (ConfigAddress(address) & ConfigAddress(mask)) != 0;
}

bool NoHardwareAddress(const std::uint8_t (&mac)[6]) {
  bool zeros = true, ones = true;
  for (std::uint8_t b : mac) {
    zeros = zeros && b == 0x00;
    ones = ones && b == 0xFF;
  }
  return zeros || ones;
}

void SetMac(const std::uint8_t* mac) {
  std::uint8_t copy[6];
  std::memcpy(copy, mac, sizeof copy);
  SetHardwareAddress(copy);
}

// Starts lwIP's client, asking for `previous` first when it is not 0.
bool Start(std::uint32_t previous) {
  struct netif& eth = Interface();
  netif_set_status_callback(&eth, StatusChanged);
  netif_set_up(&eth);
  netif_set_link_down(&eth);  // so that the start leaves the client in INIT
  if (dhcp_start(&eth) != ERR_OK) return false;
  running = true;
  if (previous != 0) {
    struct dhcp* d = netif_dhcp_data(&eth);
    ip4_addr_set_u32(&d->offered_ip_addr, previous);
    d->state = DHCP_STATE_REBOOTING;
  }
  netif_set_link_up(&eth);  // rebooting asks for the address; INIT discovers
  PokeReceiver();
  return true;
}

void Stop() {
  dhcp_stop(&Interface());
  running = false;
}

// Waits for a lease within `wait_ms`: 0 once the record holds it, -1 when none came.
int RunDhcp(std::uint32_t wait_ms) {
  if (client == nullptr) client = SysThreadCreate("dhcpc", Client, nullptr, kThreadStack);
  if (client == nullptr) return -1;
  bound = false;
  const std::uint32_t previous =
      Usable(confnet.ip_address, confnet.netmask) ? ConfigAddress(confnet.ip_address) : 0;
  if (!Start(previous)) return -1;
  const std::uint64_t deadline = kernel::NowMs() + wait_ms;
  caller = SysThreadCurrent();
  while (!bound && kernel::NowMs() < deadline) kernel::Block(deadline);
  caller = nullptr;
  if (bound) return 0;
  Stop();
  return -1;
}

// The names up to their end, not the whole field: rxi1 asks every round,
// and the name is short.
bool SameName(const char* a, const char* b) {
  for (std::size_t i = 0; i < kHostNameField; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

}  // namespace

// The host name as DHCP sends it (option 12), NUL-terminated: the record's
// field may fill all 16 bytes. Refreshed before lwIP's timers send anything.
void StartHostName() {
  if (!InterfaceAdded()) return;  // adding the interface clears its name
  if (SameName(host_name, confos.host_name)) return;
  std::memcpy(host_name, confos.host_name, kHostNameField);
  host_name[kHostNameField] = '\0';
  netif_set_hostname(&Interface(), host_name[0] != '\0' ? host_name : nullptr);
}

}  // namespace net

int SysDhcpIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  if (!net::Present(ifname)) return -1;
  if (net::NoHardwareAddress(net::HardwareAddress())) {
    if (mac == nullptr) {
      SysNetLoadConfig(ifname);
      if (!net::NoHardwareAddress(confnet.mac_address)) net::SetMac(confnet.mac_address);
    } else {
      net::SetMac(mac);
      std::memcpy(confnet.mac_address, mac, sizeof confnet.mac_address);
    }
  }
  // A fixed address in the record: no DHCP at all.
  if (net::Usable(confnet.static_address, confnet.netmask)) {
    return net::InterfaceSetUp(ConfigAddress(confnet.static_address),
                               ConfigAddress(confnet.netmask), ConfigAddress(confnet.gateway),
                               true) == -1
               ? -1
               : 0;
  }
  if (net::RunDhcp(net::SettingOr("dhcp-timeout", wait_ms)) == 0) return 0;
  // No lease: the address last stored, when there is one.
  if (net::Usable(confnet.ip_address, confnet.netmask)) {
    return net::InterfaceSetUp(ConfigAddress(confnet.ip_address), ConfigAddress(confnet.netmask),
                               ConfigAddress(confnet.gateway), true) == -1
               ? -1
               : 0;
  }
  return -1;
}
