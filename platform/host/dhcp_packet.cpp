/*
 * Turns DHCP messages and ARP probes into bytes and back, working in memory alone: sockets, clocks
 * and retries stay with the caller. Build lays out a zeroed header and appends options through
 * OptionWriter. Parse first checks the header against the caller's xid and MAC, then runs one
 * visitor over the option area and over the header fields that overload opens to options. TimesOf
 * and ElapsedSeconds do the client's time arithmetic, and the ARP pair serves its address check.
 * Nothing is kept between calls.
 */
#include "dhcp_packet.h"

#include <cstring>

namespace dhcp {
namespace {

// Fixed BOOTP header fields.
constexpr std::size_t kOp = 0, kHtype = 1, kHlen = 2, kXid = 4, kSecs = 8, kFlags = 10,
                      kCiaddr = 12, kYiaddr = 16, kChaddr = 28, kSname = 44, kFile = 108,
                      kCookie = 236, kOptions = 240;
constexpr std::size_t kSnameLength = 64, kFileLength = 128;
constexpr std::uint8_t kBootRequest = 1, kBootReply = 2, kEthernet = 1, kMacLength = 6;
constexpr std::uint8_t kCookieBytes[4] = {99, 130, 83, 99};
constexpr std::uint16_t kBroadcastFlag = 0x8000;

enum Option : std::uint8_t {
  kPad = 0,
  kSubnetMask = 1,
  kRouter = 3,
  kHostName = 12,
  kRequestedAddress = 50,
  kLeaseTime = 51,
  kOverload = 52,
  kMessageType = 53,
  kServerId = 54,
  kParameterList = 55,
  kMaxSize = 57,
  kRenewalTime = 58,
  kRebindingTime = 59,
  kClientId = 61,
  kEnd = 255,
};

constexpr std::size_t kHostNameMax = 16;
// Asks for just those settings that Parse's visitor picks up; a new entry here needs a case there.
constexpr std::uint8_t kWanted[] = {kSubnetMask, kRouter, kLeaseTime, kRenewalTime,
                                    kRebindingTime};

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
  // Each byte is widened before its shift: a plain uint8_t promotes to signed int, and 0x80 << 24
  // would reach the sign bit.
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}
// Addresses stay in network order: copied as bytes.
void PutAddress(std::uint8_t* at, std::uint32_t address) { std::memcpy(at, &address, 4); }
std::uint32_t GetAddress(const std::uint8_t* at) {
  std::uint32_t address;
  // An option's value can start at an odd offset, so it is copied rather than read through a cast
  // pointer.
  std::memcpy(&address, at, 4);
  return address;
}

// Appends code, length, value triples to a buffer it does not own. An option that does not fit is
// left out whole and sets overflow_, which stays set; a later, shorter one may still be written,
// so the caller must check overflow() before using the result.
class OptionWriter {
 public:
  OptionWriter(std::uint8_t* at, std::size_t room) : at_(at), room_(room) {}
  void Add(std::uint8_t code, const void* data, std::size_t length) {
    // The 2 is for the code and length bytes, and the length has one byte, hence 255. With room 8
    // and 3 used, a 3-byte value just fits (3 + 2 + 3) and a 4-byte one does not.
    if (length > 255 || used_ + 2 + length > room_) {
      overflow_ = true;
      return;
    }
    at_[used_] = code;
    at_[used_ + 1] = static_cast<std::uint8_t>(length);
    std::memcpy(at_ + used_ + 2, data, length);
    used_ += 2 + length;
  }
  void AddAddress(std::uint8_t code, std::uint32_t address) { Add(code, &address, 4); }
  void End() {
    if (used_ + 1 > room_) {
      overflow_ = true;
      return;
    }
    at_[used_++] = kEnd;
  }
  std::size_t used() const { return used_; }
  bool overflow() const { return overflow_; }

 private:
  std::uint8_t* at_;
  std::size_t room_;
  std::size_t used_ = 0;
  bool overflow_ = false;
};

// Walks one option area; false when it is malformed.
template <typename Visit>
bool WalkOptions(const std::uint8_t* at, std::size_t length, Visit visit) {
  // Options ahead of a malformed one have already been visited when this returns false, so the
  // caller must drop what it collected.
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t code = at[i];
    // A pad is a single byte with no length after it.
    if (code == kPad) {
      ++i;
      continue;
    }
    if (code == kEnd) return true;
    if (i + 1 >= length) return false;
    const std::size_t size = at[i + 1];
    // The value must end inside the area: in 10 bytes, an option at 4 may carry 4 bytes (4 + 2 +
    // 4) but not 5.
    if (i + 2 + size > length) return false;
    visit(code, at + i + 2, size);
    i += 2 + size;
  }
  return true;  // an area may end without kEnd when it is full
}

}  // namespace

// Returns the length to send, or 0 when the buffer is below kMinMessage or the options overflow
// it. kMinMessage must not be less than kOptions, or the room left for options would wrap round.
std::size_t Build(const ClientMessage& message, std::span<std::uint8_t> out) {
  if (out.size() < kMinMessage) return 0;
  // The zeros also serve as the padding after the end option when a short message is raised to
  // kMinMessage.
  std::memset(out.data(), 0, out.size());
  std::uint8_t* p = out.data();
  p[kOp] = kBootRequest;
  p[kHtype] = kEthernet;
  p[kHlen] = kMacLength;
  Put32(p + kXid, message.xid);
  Put16(p + kSecs, message.seconds);
  Put16(p + kFlags, message.broadcast ? kBroadcastFlag : 0);
  PutAddress(p + kCiaddr, message.client_address);
  std::memcpy(p + kChaddr, message.mac, kMacLength);
  std::memcpy(p + kCookie, kCookieBytes, 4);

  OptionWriter options(p + kOptions, out.size() - kOptions);
  const auto type = static_cast<std::uint8_t>(message.type);
  options.Add(kMessageType, &type, 1);
  std::uint8_t client_id[1 + kMacLength] = {kEthernet};
  std::memcpy(client_id + 1, message.mac, kMacLength);
  options.Add(kClientId, client_id, sizeof client_id);
  // Zero means absent. A renewal sets neither field and so sends neither option, while a REQUEST
  // that answers an OFFER carries both.
  if (message.requested != 0) options.AddAddress(kRequestedAddress, message.requested);
  if (message.server_id != 0) options.AddAddress(kServerId, message.server_id);
  if (!message.host_name.empty()) {
    const std::size_t length =
        message.host_name.size() < kHostNameMax ? message.host_name.size() : kHostNameMax;
    options.Add(kHostName, message.host_name.data(), length);
  }
  if (message.type == MessageType::kDiscover || message.type == MessageType::kRequest) {
    options.Add(kParameterList, kWanted, sizeof kWanted);
    std::uint8_t max_size[2];
    Put16(max_size, static_cast<std::uint16_t>(kMaxMessage - 28));  // less IP and UDP heads
    options.Add(kMaxSize, max_size, 2);
  }
  options.End();
  if (options.overflow()) return 0;
  const std::size_t length = kOptions + options.used();
  return length < kMinMessage ? kMinMessage : length;
}

std::optional<ServerMessage> Parse(std::span<const std::uint8_t> data, std::uint32_t xid,
                                   const std::uint8_t (&mac)[6]) {
  const std::uint8_t* p = data.data();
  // The size test comes first, as the others read fixed offsets below kOptions. Replies to other
  // clients can be broadcast to the same port, so both xid and MAC must match.
  if (data.size() < kOptions || p[kOp] != kBootReply || p[kHtype] != kEthernet ||
      p[kHlen] != kMacLength || Get32(p + kXid) != xid ||
      std::memcmp(p + kChaddr, mac, kMacLength) != 0 ||
      std::memcmp(p + kCookie, kCookieBytes, 4) != 0)
    return std::nullopt;

  ServerMessage message;
  message.your_address = GetAddress(p + kYiaddr);
  // No option byte can give -1, so a message without a type ends in the default case below.
  int type = -1;
  std::uint8_t overload = 0;
  bool router_seen = false;
  // A value of the wrong size is ignored and the field keeps its default. If an option is repeated
  // the last one wins, except for the router.
  auto visit = [&](std::uint8_t code, const std::uint8_t* value, std::size_t size) {
    switch (code) {
      case kMessageType:
        if (size == 1) type = value[0];
        break;
      case kServerId:
        if (size == 4) message.server_id = GetAddress(value);
        break;
      case kSubnetMask:
        if (size == 4) message.subnet_mask = GetAddress(value);
        break;
      case kRouter:
        // The option is a list of 4-byte addresses: 8 bytes name two routers, and the first is
        // taken.
        if (size >= 4 && size % 4 == 0 && !router_seen) {
          message.router = GetAddress(value);
          router_seen = true;
        }
        break;
      case kLeaseTime:
        if (size == 4) message.lease_s = Get32(value);
        break;
      case kRenewalTime:
        if (size == 4) message.renewal_s = Get32(value);
        break;
      case kRebindingTime:
        if (size == 4) message.rebinding_s = Get32(value);
        break;
      case kOverload:
        if (size == 1) overload = value[0];
        break;
      default:
        break;
    }
  };
  // This area goes first because it says, through overload, whether the other two hold options.
  if (!WalkOptions(p + kOptions, data.size() - kOptions, visit)) return std::nullopt;
  // Option overload: the file and sname fields carry more options.
  if ((overload & 1) != 0 && !WalkOptions(p + kFile, kFileLength, visit)) return std::nullopt;
  if ((overload & 2) != 0 && !WalkOptions(p + kSname, kSnameLength, visit)) return std::nullopt;

  switch (type) {
    case static_cast<int>(MessageType::kOffer):
    case static_cast<int>(MessageType::kAck):
    case static_cast<int>(MessageType::kNak):
      message.type = static_cast<MessageType>(type);
      break;
    default:
      return std::nullopt;
  }
  // A NAK grants no address, but an OFFER or ACK without one is useless to the client.
  if (message.type != MessageType::kNak && message.your_address == 0) return std::nullopt;
  return message;
}

LeaseTimes TimesOf(const ServerMessage& ack) {
  constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
  // A server that names no lease time leaves us an hour, a cautious default.
  const std::uint32_t lease = ack.lease_s != 0 ? ack.lease_s : 3600;
  // The server's T1 and T2 are ignored here; the client's upkeep loop tests for this value and
  // sets no renewal timer.
  if (lease == kInfinite) return {kInfinite, kInfinite, kInfinite};
  std::uint32_t t1 = ack.renewal_s != 0 ? ack.renewal_s : lease / 2;
  std::uint32_t t2 = ack.rebinding_s != 0 ? ack.rebinding_s
                                          : static_cast<std::uint32_t>(std::uint64_t{lease} * 7 / 8);
  // Keeps T1 < T2 < lease for leases of two seconds or more. With lease 3600, a T2 of 4000 becomes
  // 3150, and a T1 of 3200 then becomes 1575. The product is taken in 64 bits, as lease * 7 can
  // exceed 32.
  if (t2 >= lease) t2 = static_cast<std::uint32_t>(std::uint64_t{lease} * 7 / 8);
  if (t1 >= t2) t1 = t2 / 2;
  return {t1, t2, lease};
}

std::uint16_t ElapsedSeconds(std::uint64_t since_ms, std::uint64_t now_ms) {
  // Unsigned subtraction would wrap to a huge time if the start lay ahead of now.
  if (now_ms <= since_ms) return 0;
  const std::uint64_t seconds = (now_ms - since_ms) / 1000;
  // Stops at 65535, since the bare cast would turn 65536 seconds into 0.
  return static_cast<std::uint16_t>(seconds > 0xFFFF ? 0xFFFF : seconds);
}

namespace {
// ARP for IPv4 over Ethernet (RFC 826).
constexpr std::size_t kArpHtype = 0, kArpPtype = 2, kArpHlen = 4, kArpPlen = 5, kArpOp = 6,
                      kArpSha = 8, kArpSpa = 14, kArpTpa = 24;
constexpr std::uint16_t kArpEthernet = 1, kArpIpv4 = 0x0800, kArpRequest = 1;
std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
}  // namespace

void BuildArpProbe(const std::uint8_t (&mac)[6], std::uint32_t address,
                   std::span<std::uint8_t, kArpLength> out) {
  std::uint8_t* p = out.data();
  std::memset(p, 0, kArpLength);
  Put16(p + kArpHtype, kArpEthernet);
  Put16(p + kArpPtype, kArpIpv4);
  p[kArpHlen] = kMacLength;
  p[kArpPlen] = 4;
  Put16(p + kArpOp, kArpRequest);
  std::memcpy(p + kArpSha, mac, kMacLength);
  // Sender address 0.0.0.0 and target hardware address zero: no host's ARP
  // cache learns anything from a probe.
  PutAddress(p + kArpTpa, address);
}

bool ArpShowsConflict(std::span<const std::uint8_t> packet, const std::uint8_t (&mac)[6],
                      std::uint32_t address) {
  const std::uint8_t* p = packet.data();
  // Longer packets pass, because short Ethernet frames arrive padded.
  if (packet.size() < kArpLength || Get16(p + kArpHtype) != kArpEthernet ||
      Get16(p + kArpPtype) != kArpIpv4 || p[kArpHlen] != kMacLength || p[kArpPlen] != 4)
    return false;
  if (std::memcmp(p + kArpSha, mac, kMacLength) == 0) return false;  // our own
  // Request or reply alike, a sender that gives this address as its own is using it.
  if (GetAddress(p + kArpSpa) == address) return true;
  // A sender address of zero marks another host's probe: both want the address at once. An
  // ordinary request from a host that merely looks for the address is no conflict.
  return Get16(p + kArpOp) == kArpRequest && GetAddress(p + kArpSpa) == 0 &&
         GetAddress(p + kArpTpa) == address;
}

}  // namespace dhcp
