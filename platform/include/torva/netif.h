// Interface configuration, routes and address texts.
#pragma once

#include <cstdint>

#include "torva/device.h"

// The Ethernet controller's device ("eth0").
extern DeviceRecord devEth0;

// Brings the interface up: the fixed `static_address` of the stored record,
// a DHCP lease within `wait_ms`, or after a DHCP failure the stored
// `ip_address`. `mac` (6 bytes) is taken when the interface has no hardware
// address of its own; null takes the stored record's. Fills and saves
// `confnet`. 0 once the interface has an address, -1 otherwise.
int SysDhcpIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms);
// Sets the hardware address `mac`, address and mask (network order), adds
// the subnet route and stores the record. 0, or non-zero when the interface
// is missing or the record was not saved.
int SysNetIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t address,
                   std::uint32_t mask);
// Adds a route through `gateway` on `device`. 0, or -1 when out of memory
// (or when the device is null or the host refused the route).
int SysIpRouteAdd(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                  DeviceRecord* device);

// Dotted-decimal text to an address in network order (the C library's
// inet_addr); 0xFFFFFFFF for a malformed text.
std::uint32_t SysInetAddr(const char* text);
// An address in network order as dotted-decimal text (the C library's
// inet_ntoa), in one buffer that the next call overwrites.
char* SysInetNtoa(std::uint32_t address);
