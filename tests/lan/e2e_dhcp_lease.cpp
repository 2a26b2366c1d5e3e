// The DHCP client's lease after start-up, against a scripted server in the
// PC namespace that hands out leases of a few seconds: renewal at T1,
// rebinding at T2, and the lease's end. Needs root (namespaces); skips
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_lan.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;
constexpr std::uint8_t kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5;
// Lease, T1 and T2 in seconds.
constexpr std::uint8_t kLease = 6, kRenewal = 2, kRebinding = 4;

struct ClientMessage {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> xid, chaddr;
  std::string client_address;  // ciaddr
  std::string to;              // where it was sent
  Clock::time_point when;
};

std::string Dotted(const std::uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

std::optional<ClientMessage> ParseClient(const Peer::Datagram& datagram) {
  const std::vector<std::uint8_t>& p = datagram.data;
  if (p.size() < 244 || p[0] != 1 || p[236] != 99 || p[237] != 130 || p[238] != 83 || p[239] != 99)
    return std::nullopt;
  ClientMessage message;
  for (std::size_t i = 240; i + 1 < p.size() && p[i] != 255;) {
    if (p[i] == 0) {
      ++i;
      continue;
    }
    if (p[i] == 53 && p[i + 1] == 1 && i + 2 < p.size()) message.type = p[i + 2];
    i += 2 + p[i + 1];
  }
  message.xid.assign(p.begin() + 4, p.begin() + 8);
  message.chaddr.assign(p.begin() + 28, p.begin() + 34);
  message.client_address = Dotted(p.data() + 12);
  message.to = datagram.to;
  message.when = Clock::now();
  return message;
}

// The next message of `type` the client sends within `limit`.
std::optional<ClientMessage> Next(Peer& server, std::uint8_t type, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto datagram = server.Receive(left);
    if (!datagram) break;
    if (auto message = ParseClient(*datagram); message && message->type == type) return message;
  }
  return std::nullopt;
}

// A reply from the server 10.77.0.1 with the lease's options.
std::vector<std::uint8_t> Reply(std::uint8_t type, const ClientMessage& to,
                                const std::vector<std::uint8_t>& address,
                                const std::vector<std::uint8_t>& router) {
  std::vector<std::uint8_t> p(240, 0);
  p[0] = 2;
  p[1] = 1;
  p[2] = 6;
  std::copy(to.xid.begin(), to.xid.end(), p.begin() + 4);
  std::copy(address.begin(), address.end(), p.begin() + 16);
  std::copy(to.chaddr.begin(), to.chaddr.end(), p.begin() + 28);
  const std::uint8_t cookie[4] = {99, 130, 83, 99};
  std::copy(cookie, cookie + 4, p.begin() + 236);
  const std::vector<std::uint8_t> options = {
      53,        1,   type,     54,  4, 10, 77,     0,         1,          1,
      4,         255, 255,      255, 0, 3,  4,      router[0], router[1],  router[2],
      router[3], 51,  4,        0,   0, 0,  kLease, 58,        4,          0,
      0,         0,   kRenewal, 59,  4, 0,  0,      0,         kRebinding, 255};
  p.insert(p.end(), options.begin(), options.end());
  return p;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Addresses(const VirtualLan& lan) {
  return lan.InDevice(1, "ip -4 addr show dev eth0").output;
}

TEST(LanDhcpLease, RenewedAtT1ReboundAtT2AndGivenUpAtItsEnd) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
  VirtualLan lan(1, false);
  ASSERT_TRUE(lan.ok()) << lan.error();
  // The PC reaches the limited broadcast through its LAN interface.
  lan.InPc("ip route add 255.255.255.255/32 dev eth0");
  Peer server(lan.Namespace("pc"), "0.0.0.0", kServerPort);
  ASSERT_TRUE(server.ok());
  const std::vector<std::uint8_t> first = {10, 77, 0, 60}, second = {10, 77, 0, 61};
  const std::vector<std::uint8_t> gateway = {10, 77, 0, 1}, other_gateway = {10, 77, 0, 254};
  Firmware device(lan, 1);

  auto discover = Next(server, kDiscover, 15s);
  ASSERT_TRUE(discover) << device.Errors();
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, first, gateway));
  auto request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  server.SendTo("255.255.255.255", kClientPort, Reply(kAck, *request, first, gateway));
  ASSERT_TRUE(device.WaitForConsole("10.77.0.60 ready\n", 10s)) << device.Console();
  Clock::time_point bound = Clock::now();

  // RENEWING: at T1 a request to the server itself, from the leased address.
  // The answer names another router, which the interface takes.
  auto renew = Next(server, kRequest, 10s);
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew->to, "10.77.0.1");
  EXPECT_EQ(renew->client_address, "10.77.0.60");
  EXPECT_GT(Seconds(renew->when - bound), kRenewal - 0.5);
  server.SendTo("10.77.0.60", kClientPort, Reply(kAck, *renew, first, other_gateway));
  bound = Clock::now();
  std::string routes;
  for (int i = 0; i < 40 && routes.find("default via 10.77.0.254") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    routes = lan.InDevice(1, "ip -4 route show dev eth0").output;
  }
  EXPECT_NE(routes.find("default via 10.77.0.254"), std::string::npos) << routes;

  // REBINDING: the server stays silent at T1, so at T2 the request is
  // broadcast to any server; the answer extends the lease.
  renew = Next(server, kRequest, 10s);
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew->to, "10.77.0.1");
  auto rebind = Next(server, kRequest, 10s);
  ASSERT_TRUE(rebind);
  EXPECT_EQ(rebind->to, "255.255.255.255");
  EXPECT_EQ(rebind->client_address, "10.77.0.60");
  EXPECT_GT(Seconds(rebind->when - bound), kRebinding - 0.5);
  server.SendTo("10.77.0.60", kClientPort, Reply(kAck, *rebind, first, other_gateway));
  bound = Clock::now();

  // Nobody answers at T1 or T2: at the lease's end the address is dropped
  // and a fresh discovery starts.
  ASSERT_TRUE(Next(server, kRequest, 10s));
  ASSERT_TRUE(Next(server, kRequest, 10s));
  discover = Next(server, kDiscover, 10s);
  ASSERT_TRUE(discover);
  EXPECT_GT(Seconds(discover->when - bound), kLease - 0.5);
  EXPECT_EQ(discover->client_address, "0.0.0.0");
  EXPECT_NE(device.Errors().find("DHCP lease ended without renewal"), std::string::npos)
      << device.Errors();
  EXPECT_EQ(Addresses(lan).find("10.77.0.60"), std::string::npos) << Addresses(lan);

  // The new lease, with another address, configures the interface again.
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, second, gateway));
  request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  server.SendTo("255.255.255.255", kClientPort, Reply(kAck, *request, second, gateway));
  std::string addresses;
  for (int i = 0; i < 40 && addresses.find("inet 10.77.0.61/24") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    addresses = Addresses(lan);
  }
  EXPECT_NE(addresses.find("inet 10.77.0.61/24"), std::string::npos) << addresses;
  const auto record = ReadEeprom(lan.Eeprom(1), 64, 32);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(Dotted(record.data() + 16), "10.77.0.61") << "the new lease is stored";
}

}  // namespace
