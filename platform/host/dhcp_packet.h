// DHCP messages (RFC 2131, options of RFC 2132): building the client's and
// reading the server's. Pure functions over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dhcp {

inline constexpr std::uint16_t kServerPort = 67;
inline constexpr std::uint16_t kClientPort = 68;
// Large enough for any reply we accept; servers keep to 576 unless told more.
inline constexpr std::size_t kMaxMessage = 1500;
// BOOTP's minimum: some relays and servers drop shorter messages.
inline constexpr std::size_t kMinMessage = 300;

enum class MessageType : std::uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
};

// What the client puts in one message. Addresses in network order.
struct ClientMessage {
  MessageType type = MessageType::kDiscover;
  std::uint32_t xid = 0;
  std::uint16_t seconds = 0;
  bool broadcast = true;             // BROADCAST flag: we cannot take unicast yet
  std::uint8_t mac[6] = {};
  std::uint32_t client_address = 0;  // ciaddr: renewing and rebinding only
  std::uint32_t requested = 0;       // option 50, 0 = none
  std::uint32_t server_id = 0;       // option 54, 0 = none
  std::string_view host_name;        // option 12 when not empty (at most 16 bytes)
};

// Builds the message into `out`; the length, or 0 when `out` is too small.
std::size_t Build(const ClientMessage& message, std::span<std::uint8_t> out);

// A server's answer to us.
struct ServerMessage {
  MessageType type = MessageType::kOffer;
  std::uint32_t your_address = 0;  // yiaddr
  std::uint32_t server_id = 0;     // option 54
  std::uint32_t subnet_mask = 0;   // option 1, 0 = not given
  std::uint32_t router = 0;        // first of option 3, 0 = not given
  std::uint32_t lease_s = 0;       // option 51, 0 = not given
  std::uint32_t renewal_s = 0;     // option 58 (T1), 0 = not given
  std::uint32_t rebinding_s = 0;   // option 59 (T2), 0 = not given
};

// Reads a server message meant for `xid` and `mac`; nothing for anything
// else (not a reply, another client's, malformed, without a message type).
std::optional<ServerMessage> Parse(std::span<const std::uint8_t> data, std::uint32_t xid,
                                   const std::uint8_t (&mac)[6]);

// The lease's times as RFC 2131 defaults them: T1 half the lease, T2 seven
// eighths, both kept below the lease. 0xFFFFFFFF is an infinite lease.
struct LeaseTimes {
  std::uint32_t renewal_s, rebinding_s, lease_s;
};
LeaseTimes TimesOf(const ServerMessage& ack);

// The `secs` field: whole seconds from `since_ms` to `now_ms`, held at
// 0xFFFF for very long exchanges.
std::uint16_t ElapsedSeconds(std::uint64_t since_ms, std::uint64_t now_ms);

// The address check before a leased address is used (RFC 5227): ARP
// requests over Ethernet that ask for `address` from sender address 0.0.0.0.
inline constexpr std::size_t kArpLength = 28;
void BuildArpProbe(const std::uint8_t (&mac)[6], std::uint32_t address,
                   std::span<std::uint8_t, kArpLength> out);
// Whether an ARP packet seen while probing `address` shows another host
// using it (any packet from that address) or probing for it as well (a
// probe for it from another hardware address). `mac` is our own.
bool ArpShowsConflict(std::span<const std::uint8_t> packet, const std::uint8_t (&mac)[6],
                      std::uint32_t address);

}  // namespace dhcp
