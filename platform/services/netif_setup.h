// The interface set-up, the same on every port: the DHCP set-up's order
// (the fixed address in the record, else a lease, else the address last
// stored), the defaults, the gateway rule and the record writes.
//
// Each port provides its interface's primitives (NetifPort) and registers
// them with NetifUsePort when its devEth0 registers; its SysNetIfConfig and
// SysDhcpIfConfig check that the interface is there and call the rules.
#pragma once

#include <cstdint>

namespace services {

struct NetifPort {
  // Puts the address and mask on the interface, with the route to its
  // subnet, and brings it up: 0, or -1 when refused.
  int (*set_address)(std::uint32_t address, std::uint32_t mask);
  // 0, or -1 when refused.
  int (*set_hardware_address)(const std::uint8_t (&mac)[6]);
  // The hardware address in use; all zeros before one is set.
  const std::uint8_t* (*hardware_address)();
  // Runs the port's DHCP client for at most `wait_ms`. On a lease it calls
  // NetifSetUp (with the lease's router) and returns 0; -1 when none came.
  int (*run_dhcp)(std::uint32_t wait_ms);
};
void NetifUsePort(const NetifPort* port);

enum class NetifResult { kDone, kRefused, kNotSaved };

// Applies the address and mask (255.255.255.0 for 0; the stored ip_address
// for address 0), then writes interface_name, mac_address, ip_address,
// netmask and gateway into `confnet` and saves it.
NetifResult NetifSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway);

// The gateway the record keeps: the one given, else the stored one unless
// it lies outside the new subnet (then none).
std::uint32_t ChooseGateway(std::uint32_t stored, std::uint32_t given, std::uint32_t address,
                            std::uint32_t mask);

// SysNetIfConfig's rule: the MAC when given, then the set-up; 0, or -1 when
// refused or not saved.
int NetifConfig(const std::uint8_t* mac, std::uint32_t address, std::uint32_t mask);
// SysDhcpIfConfig's rule. A missing hardware address is taken from `mac`, or
// from the stored record. The fixed address (with the stored gateway as the
// default route) comes first and no DHCP runs; else a lease within
// `wait_ms`; else the stored address with the stored gateway. 0 once the
// interface has an address, saved or not; -1 when it has none.
int NetifDhcpConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms);

// All zeros and all ones both mean "no hardware address".
bool NoHardwareAddress(const std::uint8_t* mac);

}  // namespace services
