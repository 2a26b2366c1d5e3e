// lwIP's options for the board: the raw API without an OS (NO_SYS), driven by
// the receive thread "rxi1", which is also where lwIP's timers run. Nothing in
// lwIP is called from an interrupt handler, so it needs no protection beyond
// the cooperative scheduler (one firmware thread runs at a time).
//
// Memory: fixed-size control blocks come from static pools (MEMP), so their
// number is bounded and a connection in TIME-WAIT is recycled when the pool
// runs out instead of eating the heap; everything of variable size (received
// frames, the copies of sent data, DHCP messages) comes from the platform
// heap through mem_malloc, so the firmware's free-heap figures include what
// the stack holds for each connection.
#pragma once

#include <stddef.h>

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define MEM_ALIGNMENT 4
#define MEM_LIBC_MALLOC 1
#ifdef __cplusplus
extern "C" {
#endif
void* torva_lwip_malloc(size_t size);
void* torva_lwip_calloc(size_t count, size_t size);
void torva_lwip_free(void* memory);
#ifdef __cplusplus
}
#endif
#define mem_clib_malloc torva_lwip_malloc
#define mem_clib_calloc torva_lwip_calloc
#define mem_clib_free torva_lwip_free

// Pools, from what the firmware holds at once. PCBs: the four service
// threads' connections, each thread's last closes while their clients' FINs
// come, and the handshakes that arrive while every thread is busy (reset at
// accept): 4 + 4 + 4. A closed connection gives its PCB up to a newcomer
// (tcp.cpp: lowest priority, reset after its linger) and TIME-WAIT ones are
// recycled, so held-open clients cannot fill the pool. One listener: the
// service port. Segments: every PCB's full send queue, since a closing
// connection keeps its unacknowledged ones and a slow reader must not leave
// the service threads' writes waiting for segments.
#define MEMP_NUM_TCP_PCB 12
#define MEMP_NUM_TCP_PCB_LISTEN 1
#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_TCP_SEG (MEMP_NUM_TCP_PCB * TCP_SND_QUEUELEN)
#define MEMP_NUM_PBUF 8
#define MEMP_NUM_ARP_QUEUE 8
#define MEMP_NUM_SYS_TIMEOUT 8
#define PBUF_POOL_SIZE 2  // the driver receives into heap pbufs of the frame's size
#define PBUF_POOL_BUFSIZE 256
// The window is received into heap pbufs, not the pool lwIP would check it against.
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define ARP_TABLE_SIZE 8
#define ARP_QUEUEING 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 0
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 0  // discovery datagrams fit one frame
#define IP_FRAG 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_AUTOIP 0
#define LWIP_DHCP 1
// An acknowledged address is probed before use, and declined when a host
// answers (dhcp.cpp adds the check after INIT-REBOOT and the lease's clock).
#define DHCP_DOES_ARP_CHECK 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 1

// TCP: one full Ethernet segment per stream buffer; two segments in flight
// and two of window: a request fits, and a response leaves while the first
// segment is being acknowledged.
#define TCP_MSS 1460
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_SND_QUEUELEN 8
#define TCP_QUEUE_OOSEQ 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_OVERSIZE TCP_MSS

// Software checksums: the controller computes none.
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
#define LWIP_CHECKSUM_ON_COPY 1
// Sums 32 bits at a time: fewer loads and carries on this processor.
#define LWIP_CHKSUM_ALGORITHM 3
// Byte order of 16-bit fields inline, not a call each (a header takes a
// dozen); the 32-bit swap stays lwIP's function, a call either way here.
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))

// Hooks (dhcp.cpp, isn.cpp): options lwIP leaves out of DISCOVER and DECLINE;
// RFC 6528 initial sequence numbers; the arrival times of the first frames,
// entropy for the ISN key.
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct dhcp;
struct dhcp_msg;
struct ip4_addr;
struct pbuf;
void torva_dhcp_append_options(struct netif* netif, struct dhcp* dhcp, unsigned char state,
                               struct dhcp_msg* msg, unsigned char type,
                               unsigned short* options_length);
unsigned long torva_tcp_isn(const struct ip4_addr* local_ip, unsigned short local_port,
                            const struct ip4_addr* remote_ip, unsigned short remote_port);
int torva_ip4_input(struct pbuf* frame, struct netif* netif);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_DHCP_APPEND_OPTIONS(netif, dhcp, state, msg, msg_type, options_len_ptr) \
  torva_dhcp_append_options((netif), (dhcp), (state), (msg), (msg_type), (options_len_ptr))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  ((u32_t)torva_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port)))
#define LWIP_HOOK_IP4_INPUT(frame, netif) torva_ip4_input((frame), (netif))

#define LWIP_STATS 0
#define LWIP_TIMERS 1
// The IP header on a word boundary: the driver keeps two bytes before the
// Ethernet header.
#define ETH_PAD_SIZE 2
