// The LAN mode's DHCP client (RFC 2131) on a real Linux interface. It runs
// in the platform thread "dhcpc", started by the first request, and keeps
// the lease afterwards: renewal at T1, rebinding at T2. A leased address is
// probed by ARP before it is used, and declined when another host has it.
#pragma once

#include <cstdint>

namespace dhcp {

// A lease as the interface set-up takes it; addresses in network order.
struct Lease {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  std::uint32_t router = 0;
};

// Called in the "dhcpc" thread when a renewal or a new lease after a lost
// one changes the interface's settings, and when a lease ends unrenewed.
struct LeaseEvents {
  void (*changed)(const Lease& lease) = nullptr;
  void (*lost)() = nullptr;
};

struct Request {
  const char* ifname = nullptr;  // the Linux interface
  std::uint8_t mac[6] = {};      // client hardware address
  // Asked for first when non-zero (the stored address), in INIT-REBOOT.
  std::uint32_t previous_address = 0;
  LeaseEvents events;
};

// Obtains a lease within `wait_ms`, from the calling firmware thread (which
// blocks cooperatively meanwhile). 0 with `lease` filled, -1 when none was
// had in time (the client then stops until the next call). The host name is
// read from `confos` for every message, so a new one is used at once.
int Obtain(const Request& request, std::uint32_t wait_ms, Lease* lease);

}  // namespace dhcp
