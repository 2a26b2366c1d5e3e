// UDP sockets (being written).
#include "torva/udp.h"

UdpSocket* SysUdpCreateSocket(std::uint16_t) { return nullptr; }
int SysUdpSetSockOpt(UdpSocket*, int, const void*, int) { return -1; }
int SysUdpReceiveFrom(UdpSocket*, std::uint32_t*, std::uint16_t*, void*, int, int) { return -1; }
int SysUdpSendTo(UdpSocket*, std::uint32_t, std::uint16_t, const void*, int) { return -1; }
