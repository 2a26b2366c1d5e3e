// The DHCP client's lease after start-up, against a scripted server in the
// PC namespace that hands out leases of a few seconds: renewal at T1,
// rebinding at T2, and the lease's end. Needs root (namespaces); skips
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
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
constexpr std::uint8_t kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6;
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

const std::vector<std::uint8_t> kFirst = {10, 77, 0, 60}, kSecond = {10, 77, 0, 61};
const std::vector<std::uint8_t> kGateway = {10, 77, 0, 1}, kOtherGateway = {10, 77, 0, 254};

// One device without a stored address on a LAN whose only DHCP server is
// the test's.
class LanDhcpLease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
    ASSERT_TRUE(lan_.ok()) << lan_.error();
    // The PC reaches the limited broadcast through its LAN interface.
    ASSERT_EQ(lan_.InPc("ip route add 255.255.255.255/32 dev eth0").status, 0);
    server_ = std::make_unique<Peer>(lan_.Namespace("pc"), "0.0.0.0", kServerPort);
    ASSERT_TRUE(server_->ok());
    device_ = std::make_unique<Firmware>(lan_, 1);
  }

  VirtualLan lan_{1, false};
  std::unique_ptr<Peer> server_;
  std::unique_ptr<Firmware> device_;
};

TEST_F(LanDhcpLease, RenewedAtT1ReboundAtT2AndGivenUpAtItsEnd) {
  Peer& server = *server_;
  Firmware& device = *device_;
  auto discover = Next(server, kDiscover, 15s);
  ASSERT_TRUE(discover) << device.Errors();
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, kFirst, kGateway));
  auto request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  // The lease runs from the ACK; the address is probed before it is used,
  // so "ready" comes later.
  Clock::time_point bound = Clock::now();
  server.SendTo("255.255.255.255", kClientPort, Reply(kAck, *request, kFirst, kGateway));
  ASSERT_TRUE(device.WaitForConsole("10.77.0.60 ready\n", 10s)) << device.Console();

  // RENEWING: at T1 a request to the server itself, from the leased address.
  // The answer names another router, which the interface takes.
  auto renew = Next(server, kRequest, 10s);
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew->to, "10.77.0.1");
  EXPECT_EQ(renew->client_address, "10.77.0.60");
  EXPECT_GT(Seconds(renew->when - bound), kRenewal - 0.5);
  server.SendTo("10.77.0.60", kClientPort, Reply(kAck, *renew, kFirst, kOtherGateway));
  bound = Clock::now();
  std::string routes;
  for (int i = 0; i < 40 && routes.find("default via 10.77.0.254") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    routes = lan_.InDevice(1, "ip -4 route show dev eth0").output;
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
  server.SendTo("10.77.0.60", kClientPort, Reply(kAck, *rebind, kFirst, kOtherGateway));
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
  EXPECT_EQ(Addresses(lan_).find("10.77.0.60"), std::string::npos) << Addresses(lan_);

  // The new lease, with another address, configures the interface again.
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, kSecond, kGateway));
  request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  server.SendTo("255.255.255.255", kClientPort, Reply(kAck, *request, kSecond, kGateway));
  std::string addresses;
  for (int i = 0; i < 40 && addresses.find("inet 10.77.0.61/24") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    addresses = Addresses(lan_);
  }
  EXPECT_NE(addresses.find("inet 10.77.0.61/24"), std::string::npos) << addresses;
  const auto record = ReadEeprom(lan_.Eeprom(1), 64, 32);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(Dotted(record.data() + 16), "10.77.0.61") << "the new lease is stored";
}

// A NAK while requesting an offer starts a fresh discovery; a NAK while
// renewing ends the lease at once, long before its time is up.
TEST_F(LanDhcpLease, RefusedRequestsStartOver) {
  Peer& server = *server_;
  auto discover = Next(server, kDiscover, 15s);
  ASSERT_TRUE(discover) << device_->Errors();
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, kFirst, kGateway));
  auto request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  server.SendTo("255.255.255.255", kClientPort, Reply(kNak, *request, {0, 0, 0, 0}, kGateway));
  discover = Next(server, kDiscover, 10s);
  ASSERT_TRUE(discover) << "no fresh discovery after the NAK";
  EXPECT_NE(discover->xid, request->xid);
  server.SendTo("255.255.255.255", kClientPort, Reply(kOffer, *discover, kFirst, kGateway));
  request = Next(server, kRequest, 10s);
  ASSERT_TRUE(request);
  server.SendTo("255.255.255.255", kClientPort, Reply(kAck, *request, kFirst, kGateway));
  ASSERT_TRUE(device_->WaitForConsole("10.77.0.60 ready\n", 10s)) << device_->Console();

  const auto renew = Next(server, kRequest, 10s);
  ASSERT_TRUE(renew);
  server.SendTo("10.77.0.60", kClientPort, Reply(kNak, *renew, {0, 0, 0, 0}, kGateway));
  discover = Next(server, kDiscover, 3s);
  ASSERT_TRUE(discover) << "the lease outlived the NAK";
  EXPECT_LT(Seconds(discover->when - renew->when), kRebinding - kRenewal);
  EXPECT_NE(device_->Errors().find("DHCP lease ended without renewal"), std::string::npos);
  EXPECT_EQ(Addresses(lan_).find("10.77.0.60"), std::string::npos) << Addresses(lan_);
}

}  // namespace
