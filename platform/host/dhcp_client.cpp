#include "dhcp_client.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "dhcp_packet.h"
#include "port_kernel.h"
#include "torva/netconfig.h"

namespace dhcp {
namespace {

constexpr char kThreadName[] = "dhcpc";
constexpr std::size_t kThreadStack = 1024;

// RFC 2131 4.1: the first retransmission after about 4 s, doubling up to
// 64 s, each randomised by a second either way.
constexpr std::uint64_t kFirstRetryMs = 4000;
constexpr std::uint64_t kLongestRetryMs = 64000;
// INIT-REBOOT: how long the stored address is asked for before a fresh
// discovery (a server that does not know us stays silent).
constexpr std::uint64_t kRebootAskMs = 4000;
constexpr std::uint64_t kRebootRetryMs = 2000;
// RENEWING and REBINDING wait half the time left, but at least a minute.
constexpr std::uint64_t kShortestRenewRetryMs = 60000;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// The address check before use: RFC 5227's probe, shortened from its 1 to
// 2 s per probe so that a start-up is not held up by seconds: two probes
// 200 ms apart, then 300 ms more for an answer.
constexpr int kProbes = 2;
constexpr std::uint64_t kProbeIntervalMs = 200;
constexpr std::uint64_t kProbeWaitMs = 300;
// After a DECLINE, the pause before a fresh discovery: short, as the first
// lease is awaited within the start-up's wait, but enough that a server
// that offers the same address again does not make a storm of it.
constexpr std::uint64_t kDeclineBackOffMs = 2000;

std::uint32_t Random32() {
  std::uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value)
    value = static_cast<std::uint32_t>(kernel::NowMs() * 2654435761u);
  return value;
}

std::uint64_t Jittered(std::uint64_t ms) { return ms - 1000 + Random32() % 2001; }

// Deadlines are NowMs() values; 0 is none.
bool Expired(std::uint64_t deadline_ms) {
  return deadline_ms != 0 && kernel::NowMs() >= deadline_ms;
}

// `a`, or the deadline when that comes first (0 is none).
std::uint64_t Earlier(std::uint64_t a, std::uint64_t deadline_ms) {
  return deadline_ms != 0 && deadline_ms < a ? deadline_ms : a;
}

// A UDP socket on port 68 of one interface, watched by the event loop.
class Socket {
 public:
  ~Socket() { Close(); }

  bool Open(const char* ifname) {
    Close();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail("socket");
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                   static_cast<socklen_t>(std::strlen(ifname))) != 0)
      return Fail("binding to the interface");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kClientPort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Fail("binding port 68");
    watch_.fd = fd_;
    if (host::WatchAdd(watch_) != 0) return Fail("watching the socket");
    return true;
  }

  void Close() {
    if (fd_ < 0) return;
    if (watch_.registered) host::WatchRemove(watch_);
    close(fd_);
    fd_ = -1;
    watch_ = host::Watch{};
  }

  bool Send(const ClientMessage& message, std::uint32_t destination) {
    std::uint8_t packet[kMaxMessage];
    const std::size_t length = Build(message, packet);
    if (length == 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    to.sin_addr.s_addr = destination;
    return sendto(fd_, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
  }

  // The next reply for `xid` until `deadline_ms`; nothing on time-out.
  std::optional<ServerMessage> Receive(std::uint32_t xid, const std::uint8_t (&mac)[6],
                                       std::uint64_t deadline_ms) {
    for (;;) {
      std::uint8_t packet[kMaxMessage];
      const ssize_t length = recv(fd_, packet, sizeof packet, 0);
      if (length >= 0) {
        if (auto reply = Parse(std::span(packet, static_cast<std::size_t>(length)), xid, mac))
          return reply;
        continue;  // another client's, or not DHCP at all
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
      if (Expired(deadline_ms) || host::WaitReadable(watch_, deadline_ms) != 0)
        return std::nullopt;
    }
  }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "torva: DHCP client: %s: %s\n", what, std::strerror(errno));
    Close();
    return false;
  }

  int fd_ = -1;
  host::Watch watch_;
};

// An ARP socket on one interface for probing an address.
class ArpProbe {
 public:
  ~ArpProbe() { Close(); }

  bool Open(const char* ifname) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd_ < 0) return Fail("ARP socket");
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", ifname);
    if (ioctl(fd_, SIOCGIFHWADDR, &request) != 0) return Fail("the interface's MAC");
    std::memcpy(mac_, request.ifr_hwaddr.sa_data, sizeof mac_);
    index_ = static_cast<int>(if_nametoindex(ifname));
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ARP);
    local.sll_ifindex = index_;
    if (index_ == 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Fail("binding the ARP socket");
    watch_.fd = fd_;
    if (host::WatchAdd(watch_) != 0) return Fail("watching the ARP socket");
    return true;
  }

  // Whether another host answers for `address`, or probes for it too.
  bool InUse(std::uint32_t address) {
    std::uint8_t probe[kArpLength];
    BuildArpProbe(mac_, address, probe);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index_;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    const std::uint64_t start = kernel::NowMs();
    const std::uint64_t end = start + (kProbes - 1) * kProbeIntervalMs + kProbeWaitMs;
    std::uint64_t next_probe = start;
    int sent = 0;
    for (;;) {
      if (sent < kProbes && kernel::NowMs() >= next_probe) {
        sendto(fd_, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent;
        next_probe += kProbeIntervalMs;
      }
      if (Answered(address)) return true;
      if (kernel::NowMs() >= end) return false;
      host::WaitReadable(watch_, sent < kProbes ? Earlier(next_probe, end) : end);
    }
  }

 private:
  // Reads what has arrived; true on a conflict.
  bool Answered(std::uint32_t address) {
    for (;;) {
      std::uint8_t packet[256];
      sockaddr_ll from{};
      socklen_t from_length = sizeof from;
      const ssize_t length =
          recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (length < 0) return false;                       // nothing more for now
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own probe
      if (ArpShowsConflict(std::span(packet, static_cast<std::size_t>(length)), mac_, address))
        return true;
    }
  }

  void Close() {
    if (fd_ < 0) return;
    if (watch_.registered) host::WatchRemove(watch_);
    close(fd_);
    fd_ = -1;
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "torva: DHCP client: %s: %s (the address is used unchecked)\n", what,
                 std::strerror(errno));
    Close();
    return false;
  }

  int fd_ = -1;
  int index_ = 0;
  std::uint8_t mac_[6] = {};
  host::Watch watch_;
};

struct Bound {
  ServerMessage ack;
  std::uint64_t since_ms;
};

struct State {
  char ifname[IFNAMSIZ] = {};
  std::uint8_t mac[6] = {};
  std::uint32_t previous_address = 0;
  LeaseEvents events;

  ThreadRecord* thread = nullptr;
  ThreadRecord* caller = nullptr;
  bool pending = false;       // a caller waits for a lease
  std::uint64_t deadline_ms = 0;
  bool done = false;
  int result = -1;
  Lease lease;
};
State state;

Lease LeaseOf(const ServerMessage& ack) {
  // A server that names no mask leaves the interface set-up its default.
  return Lease{ack.your_address, ack.subnet_mask, ack.router};
}

class Transaction {
 public:
  // `secs` counts from `started_ms`: the start of this exchange, or of the
  // renewal it belongs to.
  explicit Transaction(Socket& socket, std::uint64_t started_ms = kernel::NowMs())
      : socket_(socket), xid_(Random32()), started_ms_(started_ms) {}

  std::uint16_t Seconds() const { return ElapsedSeconds(started_ms_, kernel::NowMs()); }

  ClientMessage Message(MessageType type) const {
    ClientMessage message;
    message.type = type;
    message.xid = xid_;
    message.seconds = Seconds();
    std::memcpy(message.mac, state.mac, sizeof message.mac);
    message.host_name =
        std::string_view(confos.host_name, strnlen(confos.host_name, kHostNameField));
    return message;
  }

  bool Send(const ClientMessage& message, std::uint32_t destination = 0xFFFFFFFFu) {
    return socket_.Send(message, destination);
  }
  std::optional<ServerMessage> Receive(std::uint64_t deadline_ms) {
    return socket_.Receive(xid_, state.mac, deadline_ms);
  }

 private:
  Socket& socket_;
  std::uint32_t xid_;
  std::uint64_t started_ms_;
};

// How a retransmission's secs is set: the time since the exchange began, or
// the value it had (a REQUEST after an OFFER keeps its DISCOVER's).
enum class Secs { kCounting, kKept };

// Sends `message` at growing intervals until `give_up_ms` or a reply of the
// wanted kind or a NAK (from `server` only, when it is not 0). `message`
// is left as last sent.
std::optional<ServerMessage> Exchange(Transaction& transaction, ClientMessage& message, Secs secs,
                                      MessageType wanted, std::uint64_t first_retry_ms,
                                      std::uint64_t give_up_ms, std::uint32_t server = 0) {
  std::uint64_t interval = first_retry_ms;
  while (!Expired(give_up_ms)) {
    if (secs == Secs::kCounting) message.seconds = transaction.Seconds();
    transaction.Send(message);
    const std::uint64_t until = Earlier(kernel::NowMs() + Jittered(interval), give_up_ms);
    while (auto reply = transaction.Receive(until)) {
      if (server != 0 && reply->server_id != server) continue;
      if (reply->type == wanted || reply->type == MessageType::kNak) return reply;
    }
    interval = interval * 2 > kLongestRetryMs ? kLongestRetryMs : interval * 2;
  }
  return std::nullopt;
}

// INIT-REBOOT: asks for the stored address again.
std::optional<ServerMessage> Reboot(Socket& socket, std::uint32_t address,
                                    std::uint64_t deadline_ms) {
  Transaction transaction(socket);
  ClientMessage request = transaction.Message(MessageType::kRequest);
  request.requested = address;
  auto reply = Exchange(transaction, request, Secs::kCounting, MessageType::kAck, kRebootRetryMs,
                        Earlier(kernel::NowMs() + kRebootAskMs, deadline_ms));
  if (reply && reply->type == MessageType::kAck) return reply;
  return std::nullopt;
}

// INIT, SELECTING, REQUESTING.
std::optional<ServerMessage> Discover(Socket& socket, std::uint32_t wish,
                                      std::uint64_t deadline_ms) {
  while (!Expired(deadline_ms)) {
    Transaction transaction(socket);
    ClientMessage discover = transaction.Message(MessageType::kDiscover);
    discover.requested = wish;
    auto offer = Exchange(transaction, discover, Secs::kCounting, MessageType::kOffer,
                          kFirstRetryMs, deadline_ms);
    if (!offer) return std::nullopt;
    if (offer->type != MessageType::kOffer) continue;
    ClientMessage request = transaction.Message(MessageType::kRequest);
    // RFC 2131 4.4.1: the same secs as the DISCOVER (the one answered), so
    // that a server which answers only after some seconds takes it too.
    request.seconds = discover.seconds;
    request.requested = offer->your_address;
    request.server_id = offer->server_id;
    // The offer may be gone: a few tries, then a fresh discovery.
    auto ack = Exchange(transaction, request, Secs::kKept, MessageType::kAck, kFirstRetryMs,
                        Earlier(kernel::NowMs() + 3 * kFirstRetryMs, deadline_ms), offer->server_id);
    if (ack && ack->type == MessageType::kAck) return ack;
    wish = 0;
  }
  return std::nullopt;
}

// Probes a leased address before it is used (RFC 2131 4.4.1, RFC 5227).
// When another host has it: a DECLINE to the server and a pause before the
// caller discovers anew. true when the address is ours to use.
bool Claim(Socket& socket, const ServerMessage& ack, std::uint64_t deadline_ms) {
  ArpProbe probe;
  if (!probe.Open(state.ifname) || !probe.InUse(ack.your_address)) return true;
  Transaction transaction(socket);
  ClientMessage decline = transaction.Message(MessageType::kDecline);
  decline.seconds = 0;
  decline.broadcast = false;
  decline.host_name = {};
  decline.requested = ack.your_address;
  decline.server_id = ack.server_id;
  transaction.Send(decline);
  in_addr address{ack.your_address};
  std::fprintf(stderr, "torva: DHCP client: %s is in use by another host: declined\n",
               inet_ntoa(address));
  kernel::Block(Earlier(kernel::NowMs() + kDeclineBackOffMs, deadline_ms));
  return false;
}

std::optional<Bound> Acquire(std::uint32_t previous_address, std::uint64_t deadline_ms) {
  Socket socket;
  if (!socket.Open(state.ifname)) {
    // The interface may come back: without a deadline, keep trying.
    if (deadline_ms == 0) SysSleep(static_cast<std::uint32_t>(kFirstRetryMs));
    return std::nullopt;
  }
  std::optional<ServerMessage> ack;
  std::uint64_t acked_ms = 0;  // the lease runs from the ACK, not from the probe's end
  std::uint32_t wish = previous_address;
  if (previous_address != 0) {
    ack = Reboot(socket, previous_address, deadline_ms);
    acked_ms = kernel::NowMs();
    if (ack && !Claim(socket, *ack, deadline_ms)) {
      ack.reset();
      wish = 0;  // declined: not to be asked for again
    }
  }
  while (!ack) {
    ack = Discover(socket, wish, deadline_ms);
    if (!ack) return std::nullopt;
    acked_ms = kernel::NowMs();
    if (!Claim(socket, *ack, deadline_ms)) {
      ack.reset();
      wish = 0;
    }
  }
  return Bound{*ack, acked_ms};
}

// RENEWING (unicast to the server) until T2, then REBINDING (broadcast)
// until the lease ends. A new ACK, or nothing on a NAK or the lease's end.
std::optional<Bound> Extend(const Bound& bound, const LeaseTimes& times) {
  const std::uint64_t t2 = bound.since_ms + std::uint64_t{times.rebinding_s} * 1000;
  const std::uint64_t end = bound.since_ms + std::uint64_t{times.lease_s} * 1000;
  // secs counts from the start of the renewal, through rebinding.
  const std::uint64_t started_ms = kernel::NowMs();
  Socket socket;
  while (!state.pending && kernel::NowMs() < end) {
    if (!socket.Open(state.ifname)) {
      kernel::Block(Earlier(kernel::NowMs() + kFirstRetryMs, end));
      continue;
    }
    const bool renewing = kernel::NowMs() < t2;
    const std::uint64_t phase_end = renewing ? t2 : end;
    const std::uint64_t left = phase_end - kernel::NowMs();
    const std::uint64_t wait = left / 2 > kShortestRenewRetryMs ? left / 2 : kShortestRenewRetryMs;
    Transaction transaction(socket, started_ms);
    ClientMessage request = transaction.Message(MessageType::kRequest);
    request.client_address = bound.ack.your_address;
    request.broadcast = false;  // we have an address to be answered at
    transaction.Send(request, renewing && bound.ack.server_id != 0 ? bound.ack.server_id
                                                                   : 0xFFFFFFFFu);
    while (auto reply = transaction.Receive(Earlier(kernel::NowMs() + wait, phase_end))) {
      if (reply->type == MessageType::kAck) return Bound{*reply, kernel::NowMs()};
      if (reply->type == MessageType::kNak) return std::nullopt;
    }
  }
  return std::nullopt;
}

bool SameLease(const ServerMessage& a, const ServerMessage& b) {
  return a.your_address == b.your_address && a.subnet_mask == b.subnet_mask &&
         a.router == b.router;
}

// Keeps the lease until a caller asks anew.
void Maintain(Bound bound) {
  while (!state.pending) {
    const LeaseTimes times = TimesOf(bound.ack);
    if (times.lease_s == kInfinite) {
      kernel::Block(0);
      continue;
    }
    kernel::Block(bound.since_ms + std::uint64_t{times.renewal_s} * 1000);
    if (state.pending) return;
    if (kernel::NowMs() < bound.since_ms + std::uint64_t{times.renewal_s} * 1000) continue;
    if (auto renewed = Extend(bound, times)) {
      if (!SameLease(renewed->ack, bound.ack) && state.events.changed != nullptr)
        state.events.changed(LeaseOf(renewed->ack));
      bound = *renewed;
      continue;
    }
    if (state.pending) return;
    if (state.events.lost != nullptr) state.events.lost();
    std::optional<Bound> fresh;
    while (!state.pending && !(fresh = Acquire(0, 0))) {
    }
    if (!fresh) return;
    if (state.events.changed != nullptr) state.events.changed(LeaseOf(fresh->ack));
    bound = *fresh;
  }
}

void ClientThread(void*) {
  for (;;) {
    while (!state.pending) kernel::Block(0);
    state.pending = false;
    const std::optional<Bound> bound = Acquire(state.previous_address, state.deadline_ms);
    state.result = bound ? 0 : -1;
    if (bound) state.lease = LeaseOf(bound->ack);
    state.done = true;
    kernel::Wake(state.caller);
    if (bound) Maintain(*bound);
  }
}

}  // namespace

int Obtain(const Request& request, std::uint32_t wait_ms, Lease* lease) {
  if (request.ifname == nullptr || std::strlen(request.ifname) >= IFNAMSIZ) return -1;
  std::strcpy(state.ifname, request.ifname);
  std::memcpy(state.mac, request.mac, sizeof state.mac);
  state.previous_address = request.previous_address;
  state.events = request.events;
  if (state.thread == nullptr) {
    state.thread = SysThreadCreate(kThreadName, ClientThread, nullptr, kThreadStack);
    if (state.thread == nullptr) return -1;
  }
  // Never 0, which would mean no deadline.
  state.deadline_ms = kernel::NowMs() + (wait_ms != 0 ? wait_ms : 1);
  state.caller = SysThreadCurrent();
  state.done = false;
  state.pending = true;
  kernel::Wake(state.thread);
  // The client keeps to the deadline; the margin only guards against a hang.
  const std::uint64_t give_up = state.deadline_ms + 5000;
  while (!state.done && kernel::NowMs() < give_up) kernel::Block(give_up);
  if (!state.done || state.result != 0) return -1;
  *lease = state.lease;
  return 0;
}

}  // namespace dhcp
