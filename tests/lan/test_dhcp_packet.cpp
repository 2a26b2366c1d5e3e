// The DHCP client's messages: what it sends and which replies it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/host/dhcp_packet.h"

namespace {

using namespace dhcp;

// Checks DHCP message building, reply parsing, lease timers, elapsed seconds and ARP probes on
// plain byte arrays, without a socket. What Build writes is taken apart by OptionsOf and looked up
// with Find, so the tests depend on option values and not on their order. Reply works the other
// way: it makes server messages that Parse must take or refuse by transaction id, MAC and content.
// Addresses are 32-bit values whose memory holds network byte order, so they are copied into
// packets and never shifted.
constexpr std::uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35};

// Copying the bytes puts `a` first in memory whatever the host's byte order. On a little-endian
// host Ip(10, 77, 0, 100) is the number 0x64004D0A.
std::uint32_t Ip(int a, int b, int c, int d) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                 static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

// Options of a built message: code -> value.
std::vector<std::pair<int, std::vector<std::uint8_t>>> OptionsOf(const std::uint8_t* p,
                                                                 std::size_t length) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
  // Options start at 240: 236 bytes of fixed header, then the four-byte cookie. Code 255 ends the
  // list, so padding after it is not read as options.
  for (std::size_t i = 240; i < length && p[i] != 255;) {
    // A pad option is a single byte without a length, so it must not go through the
    // code-length-value step below.
    if (p[i] == 0) {
      ++i;
      continue;
    }
    // The value starts two bytes after the code. For {53, 1, 1} it is the one byte at i + 2, and
    // the next option is at i + 3.
    out.emplace_back(p[i], std::vector<std::uint8_t>(p + i + 2, p + i + 2 + p[i + 1]));
    i += 2 + p[i + 1];
  }
  return out;
}

// The pointer leads into `options`, so the list must be kept in a variable while the result is
// used. Null means the option is absent, which differs from one present with an empty value.
const std::vector<std::uint8_t>* Find(const auto& options, int code) {
  for (const auto& [c, value] : options)
    if (c == code) return &value;
  return nullptr;
}

TEST(DhcpBuild, DiscoverCarriesMacFlagNameAndWish) {
  ClientMessage message;
  message.type = MessageType::kDiscover;
  message.xid = 0x01020304;
  std::memcpy(message.mac, kMac, 6);
  message.requested = Ip(10, 77, 0, 100);
  message.host_name = "torva";
  std::uint8_t packet[kMaxMessage];
  const std::size_t length = Build(message, packet);
  // The few options set here do not fill a message, so reaching the minimum length is up to Build.
  ASSERT_GE(length, kMinMessage);
  EXPECT_EQ(packet[0], 1);                      // BOOTREQUEST
  EXPECT_EQ(packet[1], 1);                      // Ethernet
  EXPECT_EQ(packet[2], 6);
  // The transaction id goes out most significant byte first, unlike the addresses, which are
  // copied as they lie in memory.
  EXPECT_EQ(std::memcmp(packet + 4, "\x01\x02\x03\x04", 4), 0);
  // Byte 10 is the high byte of the flags. The test does not set `broadcast`, so this also fixes
  // its default as on.
  EXPECT_EQ(packet[10], 0x80) << "BROADCAST flag";
  EXPECT_EQ(std::memcmp(packet + 28, kMac, 6), 0);
  EXPECT_EQ(std::memcmp(packet + 236, "\x63\x82\x53\x63", 4), 0);
  const auto options = OptionsOf(packet, length);
  ASSERT_NE(Find(options, 53), nullptr);
  EXPECT_EQ(*Find(options, 53), std::vector<std::uint8_t>{1});
  EXPECT_EQ(*Find(options, 12), (std::vector<std::uint8_t>{'t', 'o', 'r', 'v', 'a'}));
  EXPECT_EQ(*Find(options, 50), (std::vector<std::uint8_t>{10, 77, 0, 100}));
  // No server was named in the message, and a zero server_id must leave option 54 out instead of
  // sending 0.0.0.0.
  EXPECT_EQ(Find(options, 54), nullptr);
  const auto* wanted = Find(options, 55);
  ASSERT_NE(wanted, nullptr);
  EXPECT_NE(std::find(wanted->begin(), wanted->end(), 1), wanted->end()) << "subnet mask";
  EXPECT_NE(std::find(wanted->begin(), wanted->end(), 3), wanted->end()) << "router";
}

TEST(DhcpBuild, NameIsOptionalAndCutAtSixteenBytes) {
  ClientMessage message;
  std::uint8_t packet[kMaxMessage];
  const char full[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                         'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};  // no NUL
  // The view carries its own length. Build must use that, because a search for a terminator would
  // run past the array.
  message.host_name = std::string_view(full, 16);
  auto options = OptionsOf(packet, Build(message, packet));
  ASSERT_NE(Find(options, 12), nullptr);
  EXPECT_EQ(Find(options, 12)->size(), 16u);
  // An empty name drops option 12 altogether; it is not sent with length 0.
  message.host_name = {};
  options = OptionsOf(packet, Build(message, packet));
  EXPECT_EQ(Find(options, 12), nullptr);
}

TEST(DhcpBuild, RenewalIsUnicastFromTheLeasedAddress) {
  ClientMessage message;
  message.type = MessageType::kRequest;
  message.broadcast = false;
  message.client_address = Ip(10, 77, 0, 100);
  std::uint8_t packet[kMaxMessage];
  const std::size_t length = Build(message, packet);
  EXPECT_EQ(packet[10], 0);
  // Bytes 12 to 15 are the client address field, where a renewing client names the lease it
  // already holds.
  EXPECT_EQ(std::memcmp(packet + 12, "\x0a\x4d\x00\x64", 4), 0);
  const auto options = OptionsOf(packet, length);
  EXPECT_EQ(Find(options, 50), nullptr) << "no requested address while renewing";
  EXPECT_EQ(Find(options, 54), nullptr);
  // 100 bytes cannot hold even the 240 before the options. Build reports that with length 0
  // instead of a cut message.
  std::uint8_t small[100];
  EXPECT_EQ(Build(message, small), 0u);
}

// A server reply with the given options.
std::vector<std::uint8_t> Reply(std::uint32_t xid, const std::vector<std::uint8_t>& options,
                                std::uint32_t yiaddr = 0) {
  // The size is exact, with no padding, so the last option byte given is also the last byte of the
  // packet. The test of an option running past the end needs this.
  std::vector<std::uint8_t> p(240 + options.size(), 0);
  p[0] = 2;
  p[1] = 1;
  p[2] = 6;
  // The shifts are 24, 16, 8 and 0, so id 7 becomes the bytes 0, 0, 0, 7.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  std::memcpy(p.data() + 16, &yiaddr, 4);
  std::memcpy(p.data() + 28, kMac, 6);
  // The same cookie as 63 82 53 63 in hex, written in decimal.
  const std::uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(p.data() + 236, cookie, 4);
  std::copy(options.begin(), options.end(), p.begin() + 240);
  return p;
}

TEST(DhcpParse, AckWithLeaseOptions) {
  const auto data = Reply(7,
                          {53, 1, 5, 54, 4, 10, 77, 0, 1, 1, 4, 255, 255, 255, 0, 3, 8, 10, 77, 0,
                           254, 10, 77, 0, 253, 51, 4, 0, 0, 0x0E, 0x10, 0, 0, 255},
                          Ip(10, 77, 0, 100));
  const auto ack = Parse(data, 7, kMac);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type, MessageType::kAck);
  EXPECT_EQ(ack->your_address, Ip(10, 77, 0, 100));
  EXPECT_EQ(ack->server_id, Ip(10, 77, 0, 1));
  EXPECT_EQ(ack->subnet_mask, Ip(255, 255, 255, 0));
  EXPECT_EQ(ack->router, Ip(10, 77, 0, 254)) << "the first router";
  EXPECT_EQ(ack->lease_s, 3600u);
  const LeaseTimes times = TimesOf(*ack);
  // The reply has no renewal or rebinding time, so the defaults apply: half the lease, 3600 / 2 =
  // 1800, and seven eighths of it, 3600 * 7 / 8 = 3150.
  EXPECT_EQ(times.renewal_s, 1800u);
  EXPECT_EQ(times.rebinding_s, 3150u);
}

TEST(DhcpParse, RefusesWhatIsNotOurs) {
  const std::vector<std::uint8_t> offer = {53, 1, 2, 255};
  const std::uint32_t yiaddr = Ip(10, 77, 0, 100);
  // This offer must pass first. Each refusal below then comes from the change made there and not
  // from a bad base message.
  ASSERT_TRUE(Parse(Reply(7, offer, yiaddr), 7, kMac).has_value());
  EXPECT_FALSE(Parse(Reply(8, offer, yiaddr), 7, kMac).has_value()) << "other xid";
  const std::uint8_t other_mac[6] = {2, 0, 0, 0, 0, 1};
  EXPECT_FALSE(Parse(Reply(7, offer, yiaddr), 7, other_mac).has_value()) << "other client";
  auto request = Reply(7, offer, yiaddr);
  request[0] = 1;
  EXPECT_FALSE(Parse(request, 7, kMac).has_value()) << "not a reply";
  EXPECT_FALSE(Parse(Reply(7, {255}, yiaddr), 7, kMac).has_value()) << "no message type";
  EXPECT_FALSE(Parse(Reply(7, {53, 1, 3, 255}, yiaddr), 7, kMac).has_value()) << "a request";
  EXPECT_FALSE(Parse(Reply(7, offer, 0), 7, kMac).has_value()) << "offer without address";
  // Option 1 claims 200 bytes, but the packet ends right after its length byte.
  EXPECT_FALSE(Parse(Reply(7, {53, 1, 2, 1, 200}, yiaddr), 7, kMac).has_value())
      << "option running past the end";
  auto truncated = Reply(7, offer, yiaddr);
  truncated.resize(200);
  EXPECT_FALSE(Parse(truncated, 7, kMac).has_value());
  EXPECT_TRUE(Parse(Reply(7, {53, 1, 6, 255}, 0), 7, kMac).has_value()) << "a NAK has none";
}

TEST(DhcpParse, OverloadedFileFieldIsRead) {
  // Option 52 with value 1 says that the boot file field, at offset 108, holds further options.
  auto data = Reply(7, {53, 1, 5, 52, 1, 1, 255}, Ip(10, 77, 0, 100));
  // The mask appears only here, with an end code of its own, so it can only be found by reading
  // the second area.
  const std::uint8_t in_file[] = {1, 4, 255, 255, 0, 0, 255};
  std::memcpy(data.data() + 108, in_file, sizeof in_file);
  const auto ack = Parse(data, 7, kMac);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->subnet_mask, Ip(255, 255, 0, 0));
}

TEST(DhcpTimes, DefaultsAndServerValues) {
  ServerMessage ack;
  ack.lease_s = 0xFFFFFFFFu;
  EXPECT_EQ(TimesOf(ack).renewal_s, 0xFFFFFFFFu) << "infinite lease: never renew";
  ack.lease_s = 120;
  ack.renewal_s = 30;
  ack.rebinding_s = 90;
  EXPECT_EQ(TimesOf(ack).renewal_s, 30u);
  EXPECT_EQ(TimesOf(ack).rebinding_s, 90u);
  // 500 exceeds the lease of 120, so rebinding falls back to 120 * 7 / 8 = 105.
  ack.rebinding_s = 500;  // beyond the lease: the default instead
  EXPECT_EQ(TimesOf(ack).rebinding_s, 105u);
}

TEST(DhcpSecs, WholeSecondsSinceTheStartHeldAtTheMaximum) {
  struct Case {
    std::uint64_t since_ms, now_ms;
    std::uint16_t secs;
  };
  // 61500 ms gives 61 because fractions are dropped. 100000000 ms is 100000 seconds, which would
  // wrap to 34464 in 16 bits and is held at 65535 instead.
  const Case cases[] = {
      {1000, 1000, 0},       {1000, 1999, 0},        {1000, 2000, 1},
      {0, 61500, 61},        {5000, 1000, 0},  // a clock behind the start counts nothing
      {0, 65535000, 0xFFFF}, {0, 100000000, 0xFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ElapsedSeconds(c.since_ms, c.now_ms), c.secs) << c.since_ms << " " << c.now_ms;
}

TEST(DhcpBuild, DeclineNamesTheAddressAndServerOnly) {
  ClientMessage message;
  message.type = MessageType::kDecline;
  message.broadcast = false;
  std::memcpy(message.mac, kMac, 6);
  message.requested = Ip(10, 77, 0, 100);
  message.server_id = Ip(10, 77, 0, 1);
  std::uint8_t packet[kMaxMessage];
  const std::size_t length = Build(message, packet);
  ASSERT_GE(length, kMinMessage);
  // The OR is zero only if all three bytes are: both of secs and the high byte of the flags.
  EXPECT_EQ(packet[8] | packet[9] | packet[10], 0) << "secs and flags 0";
  const auto options = OptionsOf(packet, length);
  ASSERT_NE(Find(options, 53), nullptr);
  EXPECT_EQ((*Find(options, 53))[0], 4);
  ASSERT_NE(Find(options, 50), nullptr);
  EXPECT_EQ(std::memcmp(Find(options, 50)->data(), "\x0a\x4d\x00\x64", 4), 0);
  ASSERT_NE(Find(options, 54), nullptr);
  // RFC 2131 table 5: no parameter list, no maximum size in a DECLINE.
  EXPECT_EQ(Find(options, 55), nullptr);
  EXPECT_EQ(Find(options, 57), nullptr);
}

TEST(ArpProbe, AsksForTheAddressFromNoAddress) {
  std::uint8_t probe[kArpLength];
  // The sender address stays zero so that neighbours do not enter the address in their ARP tables
  // while it may still belong to another host.
  BuildArpProbe(kMac, Ip(10, 77, 0, 100), probe);
  // Ethernet, IPv4, request; our MAC, sender 0.0.0.0; target MAC unknown,
  // the address.
  const std::uint8_t expected[kArpLength] = {0,    1,    8,    0,    6,  4,  0, 1,  0x02, 0x00,
                                             0x00, 0x30, 0x00, 0x35, 0,  0,  0, 0,  0,    0,
                                             0,    0,    0,    0,    10, 77, 0, 100};
  EXPECT_EQ(std::memcmp(probe, expected, kArpLength), 0);
}

TEST(ArpProbe, WhatShowsAConflict) {
  const std::uint8_t other[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // Sender MAC is at 8, sender address at 14 and target address at 24. The target MAC at 18 stays
  // zero.
  auto packet = [](int op, const std::uint8_t* mac, std::uint32_t sender, std::uint32_t target) {
    std::vector<std::uint8_t> p(28, 0);
    const std::uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, static_cast<std::uint8_t>(op)};
    std::memcpy(p.data(), head, 8);
    std::memcpy(p.data() + 8, mac, 6);
    std::memcpy(p.data() + 14, &sender, 4);
    std::memcpy(p.data() + 24, &target, 4);
    return p;
  };
  const std::uint32_t probed = Ip(10, 77, 0, 100), pc = Ip(10, 77, 0, 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool conflict;
  };
  // Two things count as a conflict: a packet of either kind sent from the probed address, or
  // another MAC's request for it with sender zero, meaning two hosts probe at once. An ordinary
  // query for the address proves nothing.
  const Case cases[] = {
      {"a reply from the address", packet(2, other, probed, 0), true},
      {"a request from the address", packet(1, other, probed, pc), true},
      {"another host's probe for it", packet(1, other, 0, probed), true},
      {"our own probe", packet(1, kMac, 0, probed), false},
      {"another host's probe for another address", packet(1, other, 0, pc), false},
      {"someone asking for the address", packet(1, other, pc, probed), false},
      {"a reply from another address", packet(2, other, pc, probed), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ArpShowsConflict(c.packet, kMac, probed), c.conflict) << c.what;
  auto short_reply = packet(2, other, probed, 0);
  // One byte short of a full ARP packet, though all the fields that show the conflict are still
  // there.
  short_reply.resize(27);
  EXPECT_FALSE(ArpShowsConflict(short_reply, kMac, probed));
  auto not_ipv4 = packet(2, other, probed, 0);
  // Turns the protocol type from 0x0800, IPv4, into 0x8600.
  not_ipv4[2] = 0x86;
  EXPECT_FALSE(ArpShowsConflict(not_ipv4, kMac, probed));
}

}  // namespace
