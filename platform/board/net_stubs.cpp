// The networking contract until the board's network (platform/board/net/)
// is linked: weak definitions that fail cleanly. "eth0" does not register,
// the interface set-up fails, and sockets are created but never connect or
// receive, so the firmware boots to its "ready" line and serves nothing.
// Each strong definition of the network library replaces its stub.
#include "../kernel/kernel_port.h"
#include "board.h"
#include "board_map.h"
#include "torva/heap.h"
#include "torva/netif.h"
#include "torva/tcp.h"
#include "torva/udp.h"

namespace {

int NoDevice(DeviceRecord*) { return -1; }

[[noreturn]] void WaitForEver() {
  for (;;) kernel::Block(0);
}

unsigned char udp_socket_stub;

}  // namespace

// clang-format off
[[gnu::weak]] DeviceRecord devEth0{
    nullptr, "eth0", 3 /* Ethernet */, 0, board::kIrqEthernet, nullptr, nullptr,
    NoDevice,  // init: no driver yet
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// clang-format on

[[gnu::weak]] TcpSocketRecord* tcpSocketList = nullptr;

[[gnu::weak]] FileRecord* SysTcpCreateSocket() {
  auto* socket = static_cast<TcpSocketRecord*>(SysHeapAllocClear(sizeof(TcpSocketRecord)));
  if (socket == nullptr) return nullptr;
  socket->file.control = socket;
  return &socket->file;
}

[[gnu::weak]] int SysTcpAccept(FileRecord* socket, std::uint16_t port) {
  if (socket == nullptr || port == 0) return -1;
  WaitForEver();
}

[[gnu::weak]] int SysTcpCloseSocket(FileRecord*) { return -1; }

// The board keeps no access log.
[[gnu::weak]] const TcpRequestLog* tcpRequestLog = nullptr;

[[gnu::weak]] UdpSocket* SysUdpCreateSocket(std::uint16_t) {
  return reinterpret_cast<UdpSocket*>(&udp_socket_stub);
}

[[gnu::weak]] int SysUdpSetSockOpt(UdpSocket*, int, const void*, int) { return 0; }

[[gnu::weak]] int SysUdpReceiveFrom(UdpSocket*, std::uint32_t*, std::uint16_t*, void*, int, int) {
  WaitForEver();
}

[[gnu::weak]] int SysUdpSendTo(UdpSocket*, std::uint32_t, std::uint16_t, const void*, int) {
  return -1;
}

[[gnu::weak]] int SysDhcpIfConfig(const char*, const std::uint8_t*, std::uint32_t) { return -1; }

[[gnu::weak]] int SysNetIfConfig(const char*, const std::uint8_t*, std::uint32_t, std::uint32_t) {
  return -1;
}

[[gnu::weak]] int SysIpRouteAdd(std::uint32_t, std::uint32_t, std::uint32_t, DeviceRecord*) {
  return -1;
}

namespace board {
[[gnu::weak]] void NetInit() {}
}  // namespace board
