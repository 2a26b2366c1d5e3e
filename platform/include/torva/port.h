// The platform's contract with the firmware, in one place.
//
// The firmware (app/, http/, fs/, net/) includes only these headers and the
// standard C and C++ headers; every function declared in them is provided,
// once the kernel, a port and the firmware are linked together.
//
// Provided by the portable kernel (platform/kernel/), the same on every port:
//   torva/kernel.h     threads, sleep, ticks, event queues, timers, the
//                      thread and timer lists
//   torva/heap.h       the heap (and malloc/free under the names SysMalloc,
//                      SysFree), with its scope guards
//   torva/device.h     device registry, _open/_read/_write/_close,
//                      _filelength, _seek, _ioctl
//
// Provided by the port (platform/host/, platform/board/), over the rules
// they share (platform/services/):
//   torva/stream.h     standard I/O on devices: _fdopen, _fileno, _freopen
//   torva/console.h    the serial console device "uart0"
//   torva/tcp.h        TCP sockets and the socket list
//   torva/udp.h        UDP sockets
//   torva/netif.h      the Ethernet device, interface set-up, DHCP, routes,
//                      SysInetAddr/SysInetNtoa
//   torva/nvmem.h      non-volatile memory
//   torva/strings.h    strcasecmp, strncasecmp
//   torva/settings.h   product settings: directory credentials, discovery
//                      sender mask
//
// Names that would clash with the host's C library carry their own:
//   freopen -> _freopen, inet_addr -> SysInetAddr, inet_ntoa -> SysInetNtoa,
//   malloc -> SysMalloc, free -> SysFree.
//
// Provided by the firmware to the port:
//   torva/netconfig.h  the records `confnet` and `confos` and their load and
//                      save functions (net/), used by the interface set-up
//                      and the DHCP client
//   app::main()        the application thread "main" (declared below): the
//                      port's start-up creates it with a 1024-byte stack once
//                      the kernel, heap and timers are up
//
// Beyond the contract, for the ports' start-up, tests and benchmarks only:
//   torva/port_extensions.h  the heap's and the EEPROM's set-up, counters and
//                            fault injection
#pragma once

#include "torva/console.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/kernel.h"
#include "torva/netconfig.h"
#include "torva/netif.h"
#include "torva/nvmem.h"
#include "torva/settings.h"
#include "torva/stream.h"
#include "torva/strings.h"
#include "torva/tcp.h"
#include "torva/udp.h"

// The application's entry: runs as the thread "main" and never returns.
namespace app {
[[noreturn]] void main();
}
