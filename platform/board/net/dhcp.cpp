// The DHCP set-up (SysDhcpIfConfig) over lwIP's DHCP client.
//
// lwIP's client runs in lwIP's timers (the receive thread). When it binds a
// lease, or a renewal changes it, the platform thread "dhcpc" writes the
// record through the interface set-up and saves it (a save sleeps, which the
// receive thread must not), then hands the result to a caller that waits.
// A stored address is asked for first (INIT-REBOOT); a server that does not
// know it stays silent or refuses, and lwIP then discovers afresh.
//
// The lease's clock is this file's, not lwIP's: lwIP 2.1.3 counts T1, T2 and
// the lease in ticks of its 60 s coarse timer, rounded to whole minutes, so
// a 40 s lease with T1 10 s ran a minute unrenewed. Each bind takes the
// lease's own times in seconds, and lwIP's counters are left at zero so that
// its coarse timer does nothing; a timeout here, at T1, at half the time
// left (at least a minute apart, as the hosted client does), at T2 and at
// the end, primes the one counter due and calls lwIP's coarse timer, which
// then renews or rebinds as it would. Keeping lwIP's client rather than
// moving the hosted one (platform/host/dhcp_client.cpp) over: lwIP's is
// already on the board with its ARP check and message building, and the
// hosted one is written against Linux sockets and packet sockets; what the
// board lacked was the clock, and the check after INIT-REBOOT, added here.
//
// The check before use (DHCP_DOES_ARP_CHECK): lwIP probes an acknowledged
// address from 0.0.0.0 twice, 500 ms apart, and declines it when a host
// answers. lwIP only checks after a discovery; an INIT-REBOOT ACK is handed
// to it as if it were in REQUESTING, so that the stored address is checked
// too. A DECLINE carries the server identifier (RFC 2131 table 5), and the
// discovery after it starts 2 s later, as on the hosted port.
#include "lwip/dhcp.h"

#include <cstring>

#include "../../kernel/kernel_port.h"
#include "../../services/netif_setup.h"
#include "../board_internal.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/dhcp.h"
#include "lwip/prot/iana.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "net_port.h"
#include "torva/netconfig.h"
#include "torva/netif.h"

namespace net {

bool Present(const char* ifname);
void RenewIsnSeed();  // isn_hook.cpp

namespace {

constexpr std::size_t kThreadStack = 1024;

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// Renewal and rebinding retries: half the time left, at least this apart.
constexpr std::uint64_t kShortestRetryMs = 60000;
// While lwIP checks an address, how often its outcome is looked at.
constexpr std::uint32_t kCheckPollMs = 50;
// With no lease held: a look now and then (a bind is seen at once anyway).
constexpr std::uint32_t kIdlePollMs = 1000;
// The longest single wait of the lease timer (lwIP's limit is ~24 days).
constexpr std::uint64_t kLongestWaitMs = 3600000;
// After a DECLINE, the pause before a fresh discovery, in lwIP's 500 ms ticks.
constexpr std::uint16_t kDeclineBackOffTicks = 2000 / DHCP_FINE_TIMER_MSECS;

struct Lease {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t router;
};

ThreadRecord* client = nullptr;  // "dhcpc"
bool client_blocked = false;
ThreadRecord* caller = nullptr;  // blocked in SysDhcpIfConfig
bool running = false;            // lwIP's client is started
bool lease_pending = false;      // bound or changed, not yet written
bool bound = false;              // the record holds the current lease
Lease lease{};
char host_name[kHostNameField + 1];

// The lease's clock, from the ACK it was bound with.
struct Clock {
  bool held = false;  // bound, renewing or rebinding
  std::uint64_t acked_ms = 0;
  std::uint32_t renewal_s = 0, rebinding_s = 0, lease_s = 0;
  std::uint64_t next_ms = 0;  // next renewal or rebinding try, or the end
};
Clock clock;
std::uint64_t ack_ms = 0;  // the last ACK lwIP took (the lease runs from it)
std::uint32_t wish = 0;    // asked for in a DISCOVER (option 50); 0 for none
bool checking = false;     // lwIP was probing `checked` at the last look
std::uint32_t checked = 0;
bool timer_armed = false;
std::uint32_t binds = 0;             // leases bound so far (a renewal's ACK binds too)
udp_recv_fn lwip_receive = nullptr;  // lwIP's own receive function of port 68
void* lwip_receive_arg = nullptr;

struct dhcp* Data() {
  return netif_dhcp_data(&Interface());
}

bool Holding(std::uint8_t state) {
  return state == DHCP_STATE_BOUND || state == DHCP_STATE_RENEWING || state == DHCP_STATE_REBINDING;
}

// lwIP's coarse timer finds nothing due: no lease end, no T1 or T2 count.
void Quieten(struct dhcp* d) {
  d->t0_timeout = 0;
  d->t1_timeout = 0;
  d->t2_timeout = 0;
  d->t1_renew_time = 0;
  d->t2_rebind_time = 0;
  d->lease_used = 1;  // lwIP's bind sets 0: that is how a new one shows
}

// Writes the record (thread dhcpc) when the interface's lease changed.
void NoteLease(struct netif* interface) {
  if (ip4_addr_isany_val(*netif_ip4_addr(interface))) return;  // lease dropped
  const Lease now{ip4_addr_get_u32(netif_ip4_addr(interface)),
                  ip4_addr_get_u32(netif_ip4_netmask(interface)),
                  ip4_addr_get_u32(netif_ip4_gw(interface))};
  if (bound && std::memcmp(&now, &lease, sizeof now) == 0) return;  // a plain renewal
  lease = now;
  lease_pending = true;
  if (client_blocked) kernel::Wake(client);
}

std::uint32_t Seconds(std::uint32_t value, std::uint32_t limit) {
  return value < limit ? value : limit;
}

void Bound(struct dhcp* d) {
  ++binds;
  clock.held = true;
  clock.acked_ms = ack_ms != 0 ? ack_ms : kernel::NowMs();
  ack_ms = 0;
  clock.lease_s = d->offered_t0_lease;
  // T1 <= T2 <= the lease, whatever the server sent (lwIP fills in the
  // defaults, half and seven eighths, when it sent none).
  clock.rebinding_s = Seconds(d->offered_t2_rebind, clock.lease_s);
  clock.renewal_s = Seconds(d->offered_t1_renew, clock.rebinding_s);
  clock.next_ms = clock.acked_ms + std::uint64_t{clock.renewal_s} * 1000;
  wish = ip4_addr_get_u32(&d->offered_ip_addr);
  Quieten(d);
  NoteLease(&Interface());
}

// Runs lwIP's T1 or T2 step now through its coarse timer.
void Step(struct dhcp* d, bool rebind) {
  Quieten(d);
  if (rebind) {
    d->t2_rebind_time = 1;
  } else {
    d->t1_renew_time = 1;
  }
  dhcp_coarse_tmr();
  Quieten(d);
}

void Say(const char* text) { board::semihost::Error(text); }

void SayDeclined(std::uint32_t address) {
  char text[80];
  char* at = text;
  at = board::PutText(at, "torva: DHCP client: ");
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  for (int i = 0; i < 4; ++i) {
    at = board::PutNumber(at, b[i]);
    if (i < 3) *at++ = '.';
  }
  board::PutText(at, " is in use by another host: declined\n")[0] = '\0';
  Say(text);
}

// The lease's end without an ACK: the address goes, and a fresh discovery
// asks for it again. No RELEASE: there is nothing left to give back.
void Expire() {
  clock.held = false;
  Say("torva: DHCP lease ended without renewal\n");
  netif_set_addr(&Interface(), IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
  dhcp_start(&Interface());
}

void HookReceive();
void Arm();

// What lwIP did since the last look: a bind, a lost lease, a decline.
[[gnu::noinline]] void Look() {
  struct dhcp* d = Data();
  if (d == nullptr) return;
  if (d->state == DHCP_STATE_BOUND && d->lease_used == 0) {
    Bound(d);
  } else if (clock.held && !Holding(d->state)) {
    clock.held = false;  // a NAK
    Say("torva: DHCP lease ended without renewal\n");
  }
  if (checking && d->state == DHCP_STATE_BACKING_OFF) {
    SayDeclined(checked);
    if (d->request_timeout > kDeclineBackOffTicks) d->request_timeout = kDeclineBackOffTicks;
    wish = 0;
  }
  checking = d->state == DHCP_STATE_CHECKING;
  if (checking) checked = ip4_addr_get_u32(&d->offered_ip_addr);
  Arm();
}

// The lease timer (rxi1, from lwIP's timeouts).
void LeaseTimer(void*) {
  timer_armed = false;
  HookReceive();
  struct dhcp* d = Data();
  if (d != nullptr && clock.held && Holding(d->state) && clock.lease_s != kInfinite) {
    const std::uint64_t now = kernel::NowMs();
    const std::uint64_t rebind_ms = clock.acked_ms + std::uint64_t{clock.rebinding_s} * 1000;
    const std::uint64_t end_ms = clock.acked_ms + std::uint64_t{clock.lease_s} * 1000;
    if (now >= end_ms) {
      Expire();
      HookReceive();
    } else if (now >= clock.next_ms) {
      const bool rebind = now >= rebind_ms;
      Step(d, rebind);
      const std::uint64_t until = rebind ? end_ms : rebind_ms;
      const std::uint64_t half = (until - now) / 2;
      clock.next_ms = now + (half > kShortestRetryMs ? half : kShortestRetryMs);
      if (clock.next_ms > until) clock.next_ms = until;
    }
  }
  Look();
}

void Arm() {
  if (timer_armed) sys_untimeout(LeaseTimer, nullptr);
  timer_armed = false;
  std::uint64_t wait = kIdlePollMs;
  if (checking) {
    wait = kCheckPollMs;
  } else if (clock.held) {
    if (clock.lease_s == kInfinite) return;
    const std::uint64_t now = kernel::NowMs();
    const std::uint64_t end_ms = clock.acked_ms + std::uint64_t{clock.lease_s} * 1000;
    const std::uint64_t due = clock.next_ms < end_ms ? clock.next_ms : end_ms;
    wait = due > now ? due - now : 0;
    if (wait > kLongestWaitMs) wait = kLongestWaitMs;
  }
  sys_timeout(static_cast<u32_t>(wait), LeaseTimer, nullptr);
  timer_armed = true;
}

// The options of a server's message that lwIP is not asked about.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t server = 0;  // network order
};

Reply Peek(const struct pbuf* p) {
  Reply reply;
  std::uint16_t at = DHCP_OPTIONS_OFS;
  for (;;) {
    const int code = pbuf_try_get_at(p, at);
    if (code < 0 || code == DHCP_OPTION_END) break;
    if (code == DHCP_OPTION_PAD) {
      ++at;
      continue;
    }
    const int length = pbuf_try_get_at(p, static_cast<std::uint16_t>(at + 1));
    if (length < 0) break;
    if (code == DHCP_OPTION_MESSAGE_TYPE && length == 1) {
      const int type = pbuf_try_get_at(p, static_cast<std::uint16_t>(at + 2));
      if (type > 0) reply.type = static_cast<std::uint8_t>(type);
    } else if (code == DHCP_OPTION_SERVER_ID && length == 4) {
      if (pbuf_copy_partial(p, &reply.server, 4, static_cast<std::uint16_t>(at + 2)) != 4)
        reply.server = 0;
    }
    at = static_cast<std::uint16_t>(at + 2 + length);
  }
  return reply;
}

// One reply in lwIP's hands at a time: what Received keeps of it across
// lwIP's receive function is here, not on rxi1's stack, whose deepest path
// runs through that function (a bind that moves the address and resets the
// connections on the old one).
struct Delivery {
  Reply reply;
  bool rebooting;
  std::uint32_t binds_before;
};
Delivery delivery;

[[gnu::noinline]] void BeforeLwip(const struct pbuf* p) {
  struct dhcp* d = Data();
  delivery.reply = p != nullptr ? Peek(p) : Reply{};
  delivery.rebooting =
      d != nullptr && d->state == DHCP_STATE_REBOOTING && delivery.reply.type == DHCP_ACK;
  if (delivery.rebooting) d->state = DHCP_STATE_REQUESTING;  // lwIP checks before it binds
  delivery.binds_before = binds;
}

[[gnu::noinline]] void AfterLwip() {
  struct dhcp* d = Data();
  if (d == nullptr) return;
  if (delivery.rebooting && d->state == DHCP_STATE_REQUESTING) d->state = DHCP_STATE_REBOOTING;
  // A bind shows either through the status callback (a new address: Bound
  // has run) or here, lease_used back at 0 (the same address).
  const bool taken = delivery.reply.type == DHCP_ACK &&
                     (d->state == DHCP_STATE_CHECKING || binds != delivery.binds_before ||
                      (d->state == DHCP_STATE_BOUND && d->lease_used == 0));
  if (taken) {
    if (d->state == DHCP_STATE_CHECKING) ack_ms = kernel::NowMs();
    // lwIP keeps the server of the OFFER only: renewals after INIT-REBOOT,
    // or after a rebinding another server answered, go to this one.
    if (delivery.reply.server != 0) ip_addr_set_ip4_u32(&d->server_ip_addr, delivery.reply.server);
  }
  Look();
}

// Port 68's receive function in front of lwIP's.
void Received(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* from, u16_t port) {
  (void)arg;
  BeforeLwip(p);
  lwip_receive(lwip_receive_arg, pcb, p, from, port);
  AfterLwip();
}

// Puts Received in front of lwIP's function on its port-68 PCB (made anew
// by each dhcp_start).
void HookReceive() {
  for (struct udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port != LWIP_IANA_PORT_DHCP_CLIENT || pcb->recv == Received) continue;
    lwip_receive = pcb->recv;
    lwip_receive_arg = pcb->recv_arg;
    pcb->recv = Received;
    pcb->recv_arg = nullptr;
  }
}

// lwIP's status callback: the interface's address changed.
void StatusChanged(struct netif* interface) {
  if (!running) return;
  Look();
  if (dhcp_supplied_address(interface)) NoteLease(interface);
}

void Client(void*) {
  for (;;) {
    if (!lease_pending) {
      client_blocked = true;
      kernel::Block(0);
      client_blocked = false;
      continue;
    }
    lease_pending = false;
    const Lease l = lease;
    // lwIP has applied the lease and its router; the set-up writes the
    // record (and sets the same addresses again).
    services::NetifSetUp(l.address, l.mask, l.router);
    bound = true;
    if (caller != nullptr) kernel::Wake(caller);
  }
}

bool Usable(const std::uint8_t (&address)[4], const std::uint8_t (&mask)[4]) {
  return (ConfigAddress(address) & ConfigAddress(mask)) != 0;
}

// Starts lwIP's client, asking for `previous` first when it is not 0.
bool Start(std::uint32_t previous) {
  struct netif& eth = Interface();
  netif_set_status_callback(&eth, StatusChanged);
  netif_set_up(&eth);
  netif_set_link_down(&eth);  // so that the start leaves the client in INIT
  if (dhcp_start(&eth) != ERR_OK) return false;
  running = true;
  clock = Clock{};
  ack_ms = 0;
  wish = previous;
  HookReceive();
  if (previous != 0) {
    struct dhcp* d = netif_dhcp_data(&eth);
    ip4_addr_set_u32(&d->offered_ip_addr, previous);
    d->state = DHCP_STATE_REBOOTING;
  }
  netif_set_link_up(&eth);  // rebooting asks for the address; INIT discovers
  Arm();
  PokeReceiver();
  return true;
}

void Stop() {
  if (timer_armed) sys_untimeout(LeaseTimer, nullptr);
  timer_armed = false;
  clock = Clock{};
  dhcp_stop(&Interface());
  running = false;
}

}  // namespace

// The interface set-up's DHCP primitive (netif.cpp): waits for a lease within
// `wait_ms`: 0 once the record holds it, -1 when none came.
int RunDhcp(std::uint32_t wait_ms) {
  if (client == nullptr) client = SysThreadCreate("dhcpc", Client, nullptr, kThreadStack);
  if (client == nullptr) return -1;
  bound = false;
  const std::uint32_t previous =
      Usable(confnet.ip_address, confnet.netmask) ? ConfigAddress(confnet.ip_address) : 0;
  if (!Start(previous)) return -1;
  const std::uint64_t deadline = kernel::NowMs() + wait_ms;
  caller = SysThreadCurrent();
  while (!bound && kernel::NowMs() < deadline) kernel::Block(deadline);
  caller = nullptr;
  if (bound) return 0;
  Stop();
  return -1;
}

namespace {

// The names up to their end, not the whole field: rxi1 asks every round,
// and the name is short.
bool SameName(const char* a, const char* b) {
  for (std::size_t i = 0; i < kHostNameField; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

std::uint16_t PutAddressOption(struct dhcp_msg* msg, std::uint16_t at, std::uint8_t code,
                               std::uint32_t address) {
  if (address == 0 || at + 6u >= DHCP_OPTIONS_LEN) return at;  // the end option stays
  msg->options[at] = code;
  msg->options[at + 1] = 4;
  std::memcpy(&msg->options[at + 2], &address, 4);
  return static_cast<std::uint16_t>(at + 6);
}

}  // namespace

// The host name as DHCP sends it (option 12), NUL-terminated: the record's
// field may fill all 16 bytes. Refreshed before lwIP's timers send anything.
void StartHostName() {
  if (!InterfaceAdded()) return;  // adding the interface clears its name
  if (SameName(host_name, confos.host_name)) return;
  std::memcpy(host_name, confos.host_name, kHostNameField);
  host_name[kHostNameField] = '\0';
  netif_set_hostname(&Interface(), host_name[0] != '\0' ? host_name : nullptr);
}

}  // namespace net

// lwIP's LWIP_HOOK_DHCP_APPEND_OPTIONS: the address wished for in a
// DISCOVER (the stored one, or the one whose lease ran out), and the server
// identifier that lwIP leaves out of a DECLINE. (lwIP passes DHCP_DISCOVER
// as the type of a rebinding REQUEST too: the state tells them apart.)
extern "C" void torva_dhcp_append_options(struct netif*, struct dhcp* d, std::uint8_t state,
                                          struct dhcp_msg* msg, std::uint8_t type,
                                          std::uint16_t* length) {
  if (type == DHCP_DISCOVER && state == DHCP_STATE_SELECTING) {
    *length = net::PutAddressOption(msg, *length, DHCP_OPTION_REQUESTED_IP, net::wish);
  } else if (type == DHCP_DECLINE) {
    *length = net::PutAddressOption(msg, *length, DHCP_OPTION_SERVER_ID,
                                    ip4_addr_get_u32(ip_2_ip4(&d->server_ip_addr)));
  }
}

namespace {

int Configure(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  if (!net::Present(ifname)) return -1;
  return services::NetifDhcpConfig(ifname, mac, board::Settings().dhcp_timeout_ms.Or(wait_ms));
}

}  // namespace

int SysDhcpIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t wait_ms) {
  const int result = Configure(ifname, mac, wait_ms);
  // The exchange's frames are in the pool by now (isn_hook.cpp).
  if (net::Present(ifname)) net::RenewIsnSeed();
  return result;
}
