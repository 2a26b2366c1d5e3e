// The Ethernet interface behind devEth0: what the interface set-up, the
// routes and the sockets need from the host, as one small interface.
//
// Host mode (the default) shares the host's network stack: nothing is applied
// to a real interface, no DHCP server is reachable, and limited broadcasts go
// to the loopback network. LAN mode (--ifname IF) owns a Linux interface; its
// backend comes from MakeLanBackend().
#pragma once

#include <cstdint>

namespace host {

class NetBackend {
 public:
  virtual ~NetBackend() = default;

  // Each returns 0, or -1 when the host refused. Addresses in network order.
  virtual int SetHardwareAddress(const std::uint8_t (&mac)[6]) = 0;
  // The address, its mask and the route to the subnet.
  virtual int SetAddress(std::uint32_t address, std::uint32_t mask) = 0;
  virtual int AddRoute(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway) = 0;
  // Runs the DHCP client for at most `wait_ms`. On a lease it configures the
  // interface through InterfaceSetUp() and returns 0; -1 when none came.
  virtual int RunDhcp(std::uint32_t wait_ms) = 0;

  // Where the device's limited broadcast 255.255.255.255 is sent.
  virtual std::uint32_t BroadcastTarget() = 0;
  // The address the device's TCP listeners bind to.
  virtual std::uint32_t ListenAddress() = 0;
  // Called on every new device socket before it is bound (e.g. to tie it to
  // the interface). 0 or -1.
  virtual int PrepareSocket(int fd) = 0;
};

// The backend in force: host mode until devEth0's registration selects LAN
// mode.
NetBackend& Backend();

// LAN mode's backend for the existing Linux interface `ifname`, or null when
// it cannot be set up. The port carries a weak default that says LAN mode is
// not available and ends the program with status 2; a LAN backend replaces
// it with a strong definition. (The object file holding that definition must
// be part of the link, e.g. by defining something else the program uses, or
// by linking the platform library whole.)
NetBackend* MakeLanBackend(const char* ifname);

// The interface set-up (services::NetifSetUp) for a lease: 0, or -1 when the
// host refused or the record was not saved.
int InterfaceSetUp(std::uint32_t address, std::uint32_t mask, std::uint32_t gateway);

// For tests: the interface's state and the route table.
struct InterfaceView {
  bool present;  // devEth0 registered
  std::uint8_t mac[6];
  std::uint32_t address;
  std::uint32_t mask;
};
InterfaceView CurrentInterface();
struct RouteView {
  std::uint32_t destination;
  std::uint32_t mask;
  std::uint32_t gateway;
};
// Copies up to `max` routes, oldest first; returns how many there are.
int CurrentRoutes(RouteView* out, int max);
// Forgets the interface's addresses, MAC and routes (tests only).
void ResetInterfaceForTest();

}  // namespace host
