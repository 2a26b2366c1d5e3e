// lwIP's options for the benchmark peer: lwIP's own HTTP server on the raw
// API without an OS (NO_SYS), polled by one loop. The TCP window, segment
// size and pool sizes are the firmware's (platform/board/net/lwipopts.h);
// what differs is what that server needs: lwIP's own heap (so its
// statistics show all the memory a connection takes), statistics on, and
// a fixed address instead of DHCP.
#pragma once

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define MEM_ALIGNMENT 4
// lwIP's heap: received frames, the server's per-connection state and the
// copies of sent data. Room for the four connections of the firmware's
// service threads with their windows.
#define MEM_SIZE (24 * 1024)

#define MEMP_NUM_TCP_PCB 12
#define MEMP_NUM_TCP_PCB_LISTEN 2
#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_TCP_SEG 32
#define MEMP_NUM_PBUF 8
#define MEMP_NUM_ARP_QUEUE 8
#define MEMP_NUM_SYS_TIMEOUT 8
#define PBUF_POOL_SIZE 2
#define PBUF_POOL_BUFSIZE 256
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define ARP_TABLE_SIZE 8
#define ARP_QUEUEING 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 0
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_AUTOIP 0
#define LWIP_DHCP 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 1

#define TCP_MSS 1460
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_SND_QUEUELEN 8
#define TCP_QUEUE_OOSEQ 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_OVERSIZE TCP_MSS

#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define LWIP_CHECKSUM_ON_COPY 1

#define LWIP_TIMERS 1
#define ETH_PAD_SIZE 2

// The memory figures come from lwIP's own statistics.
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
