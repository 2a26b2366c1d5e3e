// What a port provides, in one place: the processor under the portable
// kernel, the primitives under the services' rules, and the contract calls
// that are the port's own. Everything else (the kernel, the heap, devices,
// the socket, datagram, interface, EEPROM, console and start-up rules) is
// written once and shared. platform/README.md says which files a new port
// writes.
//
// The processor (platform/kernel/processor.h, namespace arch): a thread's
// context on a stack, the switch between contexts, the 1 ms tick, the idle
// wait (which runs the idle hooks below), interrupt masking, the panic.
//
// For the services' rules (this folder):
//   tcp_transport.h  TcpTransport: attach, reset, unread, cut, expire_at,
//                    registered with TcpUseTransport with the sockets' device;
//                    the port's own read/write/close loops and its arrival
//                    path call the rules of tcp_socket.h
//   netif_setup.h    NetifPort: set the address, set/read the hardware
//                    address, run DHCP, registered with NetifUsePort
//   udp_queue.h      the port moves arrived datagrams into a socket's queue
//                    and blocks its receiver until one is there
//   nvmem_guard.h    the port keeps the EEPROM's image and asks the guards
//   idle_hooks.h     the port's idle path runs the hooks each round
//   console_line.h   the port's console puts each byte the rule gives it
//   services.h       the port's start-up loads the stored host name
//
// The contract calls that stay the port's own (platform/include/torva/):
//   stream.h   _fdopen, _fileno, _freopen over the port's C library
//   tcp.h      SysTcpCreateSocket, SysTcpAccept, SysTcpCloseSocket (on the
//              rules), tcpRequestLog (null without a log)
//   udp.h      SysUdpCreateSocket, SysUdpSendTo, SysUdpReceiveFrom (on the
//              queue), SysUdpSetSockOpt
//   netif.h    devEth0 and its driver; SysIpRouteAdd
//   nvmem.h    SysNvMemLoad, SysNvMemSave on the port's image
//   console.h  devDebug0 on the port's serial line
//   settings.h the product settings from wherever the port keeps them
//   port_extensions.h  SysHeapInit's arena, SysNvMemOpen's image
#pragma once

#include "console_line.h"
#include "idle_hooks.h"
#include "netif_setup.h"
#include "nvmem_guard.h"
#include "services.h"
#include "tcp_transport.h"
#include "udp_queue.h"
