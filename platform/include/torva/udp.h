// UDP sockets.
#pragma once

#include <cstdint>

struct UdpSocket;

// Option of SysUdpSetSockOpt: a 2-byte receive queue size. A datagram is
// dropped when the bytes already queued plus its length would exceed it.
inline constexpr int kUdpOptReceiveBuffer = 0x1002;
inline constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

// A socket bound to `port` (host order); null when out of memory or the
// port cannot be bound.
UdpSocket* SysUdpCreateSocket(std::uint16_t port);
// 0, or -1 for an unknown option or a bad value.
int SysUdpSetSockOpt(UdpSocket* socket, int option, const void* value, int length);
// Waits without time limit for a datagram; copies at most `size` bytes of it
// (the rest is lost) and returns the number copied, -1 on failure. The
// sender's address (network order) and port (host order) are filled in.
int SysUdpReceiveFrom(UdpSocket* socket, std::uint32_t* address, std::uint16_t* port,
                      void* buffer, int size, int flags);
// Sends `length` bytes to address (network order) and port (host order);
// 255.255.255.255 is a limited broadcast. The number sent, or -1.
int SysUdpSendTo(UdpSocket* socket, std::uint32_t address, std::uint16_t port,
                 const void* buffer, int length);
