#include "netif_setup.h"

#include <cstring>

#include "torva/netconfig.h"
#include "torva/netif.h"

namespace services {
namespace {

constexpr std::uint32_t kDefaultMask = 0x00FFFFFFu;  // 255.255.255.0 in network order

const NetifPort* port = nullptr;

bool AllBytes(const std::uint8_t* mac, std::uint8_t value) {
  for (int i = 0; i < 6; ++i) {
    if (mac[i] != value) return false;
  }
  return true;
}

int SetMac(const std::uint8_t* mac) {
  std::uint8_t copy[6];
  std::memcpy(copy, mac, sizeof copy);
  return port->set_hardware_address(copy);
}

// An address and mask whose AND is non-zero.
bool Usable(const std::uint8_t (&address)[4], const std::uint8_t (&mask)[4]) {
  return (ConfigAddress(address) & ConfigAddress(mask)) != 0;
}

// The fixed and the stored address take the stored gateway as the default
// route, as a lease's router is: without it the device answers nothing
// beyond its subnet. The interface is up once it has an address, whether
// or not its record could be stored.
int SetUpWithGateway(const std::uint8_t (&address)[4]) {
  if (NetifSetUp(ConfigAddress(address), ConfigAddress(confnet.netmask),
                 ConfigAddress(confnet.gateway)) == NetifResult::kRefused)
    return -1;
  const std::uint32_t in_use = ConfigAddress(confnet.gateway);
  if (in_use != 0) SysIpRouteAdd(0, 0, in_use, &devEth0);
  return 0;
}

}  // namespace

void NetifUsePort(const NetifPort* p) { port = p; }

std::uint32_t ChooseGateway(std::uint32_t stored, std::uint32_t given, std::uint32_t address,
                            std::uint32_t mask) {
  if (given != 0) return given;
  if ((stored & mask) != (address & mask)) return 0;  // outside the new subnet
  return stored;
}

NetifResult NetifSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway) {
  if (address == 0) address = ConfigAddress(confnet.ip_address);
  if (mask == 0) mask = kDefaultMask;
  if (port == nullptr || port->set_address(address, mask) != 0) return NetifResult::kRefused;

  std::memset(confnet.interface_name, 0, sizeof confnet.interface_name);
  std::memcpy(confnet.interface_name, devEth0.name, std::strlen(devEth0.name));
  const std::uint8_t* mac = port->hardware_address();
  if (!AllBytes(mac, 0x00)) std::memcpy(confnet.mac_address, mac, sizeof confnet.mac_address);
  const std::uint32_t new_gateway =
      ChooseGateway(ConfigAddress(confnet.gateway), gateway, address, mask);
  SetConfigAddress(confnet.ip_address, address);
  SetConfigAddress(confnet.netmask, mask);
  SetConfigAddress(confnet.gateway, new_gateway);
  return SysNetSaveConfig() == 0 ? NetifResult::kDone : NetifResult::kNotSaved;
}

int NetifConfig(const std::uint8_t* mac, std::uint32_t address, std::uint32_t mask) {
  if (port == nullptr || (mac != nullptr && SetMac(mac) != 0)) return -1;
  return NetifSetUp(address, mask, 0) == NetifResult::kDone ? 0 : -1;
}

int NetifDhcpConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  if (port == nullptr) return -1;
  if (NoHardwareAddress(port->hardware_address())) {
    if (mac == nullptr) {
      SysNetLoadConfig(ifname);
      if (!NoHardwareAddress(confnet.mac_address)) SetMac(confnet.mac_address);
    } else if (SetMac(mac) == 0) {
      std::memcpy(confnet.mac_address, port->hardware_address(), sizeof confnet.mac_address);
    }
  }
  // A fixed address in the record: no DHCP at all.
  if (Usable(confnet.static_address, confnet.netmask))
    return SetUpWithGateway(confnet.static_address);
  if (port->run_dhcp(wait_ms) == 0) return 0;
  // No lease: the address last stored, when there is one.
  if (Usable(confnet.ip_address, confnet.netmask)) return SetUpWithGateway(confnet.ip_address);
  return -1;
}

bool NoHardwareAddress(const std::uint8_t* mac) {
  return AllBytes(mac, 0x00) || AllBytes(mac, 0xFF);
}

}  // namespace services
