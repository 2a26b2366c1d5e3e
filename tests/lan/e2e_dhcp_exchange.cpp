// The DHCP client on the wire against real servers (dnsmasq and kea) on the
// virtual LAN: the secs field of every kind of message, the address probe
// with its DECLINE, and the stored gateway after a failed DHCP. Needs root
// (namespaces); skips otherwise.
#include <gtest/gtest.h>

#include <string>

#include "helper_lan.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;
using Message = DhcpCapture::Message;

#define REQUIRE_LAN(lan)                                                   \
  if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces"; \
  ASSERT_TRUE((lan).ok()) << (lan).error()

constexpr int kDiscover = 1, kRequest = 3, kDecline = 4, kAck = 5;

bool FromClient(const Message& m, int type) { return m.op == 1 && m.type == type; }

std::string Dump(const std::vector<Message>& messages) {
  std::string text;
  for (const Message& m : messages) {
    text += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(m.at).count()) +
            " ms: op " + std::to_string(m.op) + " type " + std::to_string(m.type) + " xid " +
            std::to_string(m.xid) + " secs " + std::to_string(m.secs) + " ciaddr " +
            m.client_address + " yiaddr " + m.your_address + " requested " + m.requested + " to " +
            m.to + "\n";
  }
  return text;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Route(const VirtualLan& lan) {
  return lan.InDevice(1, "ip -4 route show dev eth0").output;
}

// The server comes up only after a retransmitted DISCOVER went unanswered:
// each retransmission tells the time since the exchange began, and the
// REQUEST repeats the secs of the DISCOVER that was answered. (A DISCOVER
// sent while the link is still coming up may be lost, so times are taken
// between the captured ones.)
TEST(LanDhcpSecs, DiscoverRetransmissionsCountAndTheRequestRepeatsTheDiscover) {
  VirtualLan lan(1, false);
  REQUIRE_LAN(lan);
  DhcpCapture capture(lan.Namespace("pc"));
  ASSERT_TRUE(capture.ok());
  Firmware device(lan, 1);
  auto retransmitted = [](const Message& m) { return FromClient(m, kDiscover) && m.secs > 0; };
  ASSERT_TRUE(capture.WaitFor(retransmitted, 1, 20s)) << Dump(capture.Messages());
  ASSERT_EQ(lan.StartDhcpServer("dnsmasq").status, 0);
  ASSERT_TRUE(device.WaitForConsole(" ready\n", 40s)) << device.Console() << device.Errors();
  ASSERT_TRUE(capture.WaitFor([](const Message& m) { return m.op == 2 && m.type == kAck; }, 1, 5s));

  const auto seen = capture.Messages();
  const Message* first = nullptr;
  const Message* last_discover = nullptr;
  const Message* request = nullptr;
  int discovers = 0;
  for (const Message& m : seen) {
    if (FromClient(m, kDiscover) && request == nullptr) {
      if (first == nullptr) first = &m;
      ASSERT_EQ(m.xid, first->xid) << "one exchange\n" << Dump(seen);
      // The seconds between two of them, give or take the capture's delay.
      EXPECT_NEAR(m.secs - first->secs, Seconds(m.at - first->at), 1.0) << Dump(seen);
      last_discover = &m;
      ++discovers;
    }
    if (FromClient(m, kRequest) && request == nullptr) request = &m;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(request, nullptr) << Dump(seen);
  ASSERT_GE(discovers, 2) << Dump(seen);
  // The capture began before the device: no more seconds than it has seen.
  EXPECT_LE(first->secs, Seconds(first->at) + 1.0) << Dump(seen);
  EXPECT_EQ(request->xid, first->xid);
  EXPECT_EQ(request->secs, last_discover->secs) << Dump(seen);
}

// kea's short lease: the server is away at T1 and back before T2. The
// renewal (unicast) starts at secs 0, the rebinding (broadcast) ten seconds
// later counts on from the renewal's start, and once rebound the next
// renewal starts at 0 again.
TEST(LanDhcpSecs, RenewingAndRebindingCountFromTheRenewalsStart) {
  VirtualLan lan(1, false);
  REQUIRE_LAN(lan);
  const CommandResult kea = lan.StartDhcpServer("kea");
  ASSERT_EQ(kea.status, 0) << kea.output;
  DhcpCapture capture(lan.Namespace("pc"));
  ASSERT_TRUE(capture.ok());
  Firmware device(lan, 1);
  ASSERT_TRUE(device.WaitForConsole(" ready\n", 20s)) << device.Console() << device.Errors();
  ASSERT_EQ(lan.StopDhcpServer().status, 0);

  auto extending = [](const Message& m) {
    return FromClient(m, kRequest) && !m.client_address.empty();
  };
  ASSERT_TRUE(capture.WaitFor(extending, 1, 15s)) << Dump(capture.Messages());
  ASSERT_EQ(lan.StartDhcpServer("kea").status, 0);
  ASSERT_TRUE(capture.WaitFor(extending, 3, 30s)) << Dump(capture.Messages());
  ASSERT_TRUE(capture.WaitFor([](const Message& m) { return m.op == 2 && m.type == kAck; }, 3, 5s))
      << "the initial lease, the rebinding and the second renewal are acknowledged\n"
      << Dump(capture.Messages());

  std::vector<Message> extensions;
  for (const Message& m : capture.Messages())
    if (extending(m)) extensions.push_back(m);
  ASSERT_GE(extensions.size(), 3u);
  const Message &renewal = extensions[0], &rebinding = extensions[1], &next = extensions[2];
  EXPECT_EQ(renewal.to, "10.77.0.1") << "renewing: to the server";
  EXPECT_EQ(renewal.secs, 0);
  EXPECT_EQ(rebinding.to, "255.255.255.255") << "rebinding: to everyone";
  // secs counts whole seconds, and each capture time carries its own delivery
  // delay: the two may differ by a second and a little more.
  EXPECT_NEAR(rebinding.secs, Seconds(rebinding.at - renewal.at), 1.5);
  EXPECT_GE(rebinding.secs, 9);
  EXPECT_EQ(next.to, "10.77.0.1");
  EXPECT_EQ(next.secs, 0) << "a new renewal counts from its own start";
  EXPECT_NE(
      lan.InDevice(1, "ip -4 addr show dev eth0").output.find("inet " + renewal.client_address),
      std::string::npos);
}

// A host on the LAN holds the first address kea offers: the device probes
// it, declines it, and takes the next one.
TEST(LanDhcpProbe, AddressInUseIsDeclinedAndTheNextOneTaken) {
  VirtualLan lan(1, false);
  REQUIRE_LAN(lan);
  ASSERT_EQ(lan.AddArpHost(1, "10.77.0.100").status, 0);
  const CommandResult kea = lan.StartDhcpServer("kea");
  ASSERT_EQ(kea.status, 0) << kea.output;
  DhcpCapture capture(lan.Namespace("pc"));
  ASSERT_TRUE(capture.ok());
  Firmware device(lan, 1);
  ASSERT_TRUE(device.WaitForConsole(" ready\n", 20s)) << device.Console() << device.Errors();

  const std::string address = device.LeasedAddress();
  ASSERT_NE(address, "") << device.Console();
  EXPECT_NE(address, "10.77.0.100");
  EXPECT_NE(lan.InDevice(1, "ip -4 addr show dev eth0").output.find("inet " + address + "/24"),
            std::string::npos);
  EXPECT_NE(device.Errors().find("10.77.0.100 is in use by another host: declined"),
            std::string::npos)
      << device.Errors();

  const auto seen = capture.Messages();
  const Message* decline = nullptr;
  bool discover_after = false;
  for (const Message& m : seen) {
    if (FromClient(m, kDecline)) decline = &m;
    if (decline != nullptr && FromClient(m, kDiscover) && m.xid != decline->xid)
      discover_after = true;
  }
  ASSERT_NE(decline, nullptr) << Dump(seen);
  EXPECT_EQ(decline->requested, "10.77.0.100");
  EXPECT_EQ(decline->server_id, "10.77.0.1");
  EXPECT_EQ(decline->client_address, "");
  EXPECT_EQ(decline->secs, 0);
  EXPECT_TRUE(discover_after) << "a fresh discovery\n" << Dump(seen);
}

// A lease stores the router as the gateway; when DHCP fails at the next
// start the stored address comes up with that gateway as its default route.
TEST(LanDhcpFailure, StoredAddressComesWithTheStoredGateway) {
  VirtualLan lan(1, true);
  REQUIRE_LAN(lan);
  std::string address;
  {
    Firmware device(lan, 1);
    ASSERT_TRUE(device.WaitForConsole(" ready\n", 20s)) << device.Console() << device.Errors();
    address = device.LeasedAddress();
    ASSERT_NE(address, "") << device.Console();
  }
  ASSERT_EQ(lan.StopDhcpServer().status, 0);
  lan.InDevice(1, "ip link set eth0 down; ip link set eth0 up");  // no route left over
  ASSERT_EQ(Route(lan).find("default"), std::string::npos) << Route(lan);

  Firmware again(lan, 1, {"--dhcp-timeout", "1500"});
  ASSERT_TRUE(again.WaitForConsole(" ready\n", 15s)) << again.Console();
  EXPECT_NE(again.Console().find("Configure eth0...OK\n" + address + " ready\n"), std::string::npos)
      << again.Console();
  EXPECT_NE(Route(lan).find("default via 10.77.0.1"), std::string::npos) << Route(lan);
}

}  // namespace
