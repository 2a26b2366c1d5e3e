// lwIP's options for the benchmark peer: lwIP's own HTTP server on the raw
// API without an OS (NO_SYS), polled by one loop. The TCP window, segment
// size and pool sizes are the firmware's (platform/board/net/lwipopts.h);
// what differs is what that server needs: lwIP's own heap (so its
// statistics show all the memory a connection takes), statistics on, and
// a fixed address instead of DHCP.
#pragma once

// The firmware's own options (the same TCP window, MSS, send buffer and
// queue, pools, checksums and ARP), then what the peer's server needs instead.
#include "../../../platform/board/net/lwipopts.h"

// lwIP's own heap, so its statistics show all a connection holds.
#undef MEM_LIBC_MALLOC
#define MEM_LIBC_MALLOC 0
#define MEM_SIZE (24 * 1024)
// A fixed address, no DHCP, no host name or status callback.
#undef LWIP_DHCP
#define LWIP_DHCP 0
#undef DHCP_DOES_ARP_CHECK
#define DHCP_DOES_ARP_CHECK 0
// lwIP's own initial sequence numbers: the firmware's hooks are its own.
#undef LWIP_HOOK_DHCP_APPEND_OPTIONS
#undef LWIP_HOOK_TCP_ISN
#undef LWIP_HOOK_IP4_INPUT
#undef LWIP_NETIF_HOSTNAME
#define LWIP_NETIF_HOSTNAME 0
#undef LWIP_NETIF_STATUS_CALLBACK
#define LWIP_NETIF_STATUS_CALLBACK 0
#undef LWIP_STATS
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEM_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define ICMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define SYS_STATS 0

// The server with its defaults (no CGI, no SSI, no POST), its files from
// the table lwIP's makefsdata generated from the firmware's content.
// (makefsdata, built for the host from the same options, needs SSI's tables.)
#define LWIP_HTTPD_CGI 0
#ifndef LWIP_HTTPD_SSI
#define LWIP_HTTPD_SSI 0
#endif
#define LWIP_HTTPD_SUPPORT_POST 0
#define HTTPD_FSDATA_FILE "fsdata_peer.c"
