// Setting up a real Linux interface over rtnetlink: hardware address, link
// state, IPv4 address and routes. Addresses and masks in network order.
// Each call is one request and its acknowledgement, answered by the kernel
// at once.
#pragma once

#include <cstdint>

namespace lan {

// The interface's index, 0 when there is none of that name.
int InterfaceIndex(const char* name);
bool GetHardwareAddress(int index, std::uint8_t (&mac)[6]);
// Sets the hardware address, taking the link down for it when the driver
// insists. Leaves the link up.
bool SetHardwareAddress(int index, const std::uint8_t (&mac)[6]);
bool SetLinkUp(int index);
// Removes every IPv4 address (and with them their routes).
bool FlushAddresses(int index);
// Makes `address`/`mask` the interface's only IPv4 address; the kernel adds
// the route to the subnet with it.
bool SetAddress(int index, std::uint32_t address, std::uint32_t mask);
// Adds or replaces the route to destination/mask through `gateway` (0: the
// destination is on the link).
bool SetRoute(int index, std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway);

// Prefix length of a mask (its leading one bits).
int PrefixLength(std::uint32_t mask);

}  // namespace lan
