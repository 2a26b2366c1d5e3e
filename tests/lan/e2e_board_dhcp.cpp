// The board on the virtual LAN against kea's short lease (T1 10 s, T2 20 s,
// 40 s): it renews at T1 and keeps its address while kea answers, rebinds
// at T2 and drops the address at the lease's end when kea is gone, asks for
// the same address after a restart or an expiry, probes an address before
// use and declines one another host holds; and its TCP initial sequence
// numbers, read from the SYN-ACKs on the PC's interface, are unrelated from
// one connection to the next and from one boot to the next. The hosted
// program in LAN mode runs the lease case too, for the figure beside the
// board's. Needs root, kea, and for the board its cross toolchain and qemu;
// skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper_lan.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Message = DhcpCapture::Message;

constexpr auto kBoot = 90s;  // qemu boots slowly on a loaded machine
constexpr int kRequest = 3, kDecline = 4, kAck = 5, kDiscover = 1;
constexpr char kServer[] = "10.77.0.1";
constexpr char kFirstPoolAddress[] = "10.77.0.100";  // kea hands out .100 first

int StatusOf(const VirtualLan& lan, const std::string& address) {
  const CommandResult r =
      lan.InPc("curl -s -o /dev/null -m 1.5 -w '%{http_code}' http://" + address + "/");
  return std::atoi(r.output.c_str());
}

// A probe, asked again at once when it was not answered: on a loaded
// machine one emulated request can take longer than curl's limit, while a
// device that lost its address answers neither.
bool AnsweredWithOneRetry(const VirtualLan& lan, const std::string& address) {
  return StatusOf(lan, address) == 200 || StatusOf(lan, address) == 200;
}

std::size_t Count(const std::vector<Message>& messages, std::size_t from,
                  const std::function<bool(const Message&)>& match) {
  std::size_t n = 0;
  for (std::size_t i = from; i < messages.size(); ++i) n += match(messages[i]) ? 1 : 0;
  return n;
}

bool HaveBoard() { return !std::string(TORVA_BOARD_IMAGE).empty(); }
constexpr char kNoBoard[] = "no board image: arm-none-eabi-g++ or qemu-system-arm is missing";

// One device namespace on a LAN whose DHCP server is kea, and the DHCP
// messages seen on the PC's interface.
class LanKea : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
    lan_ = std::make_unique<VirtualLan>(1, false);
    ASSERT_TRUE(lan_->ok()) << lan_->error();
    const CommandResult kea = lan_->StartDhcpServer("kea");
    if (kea.status != 0 && kea.output.find("kea-dhcp4 is missing") != std::string::npos)
      GTEST_SKIP() << kea.output;
    ASSERT_EQ(kea.status, 0) << kea.output;
    capture_ = std::make_unique<DhcpCapture>(lan_->Namespace("pc"));
    ASSERT_TRUE(capture_->ok());
  }

  // The board image under qemu, or the hosted program.
  std::unique_ptr<Firmware> Boot(bool board = true) {
    auto device = board ? std::make_unique<Firmware>(*lan_, 1, OnBoard{TORVA_BOARD_IMAGE})
                        : std::make_unique<Firmware>(*lan_, 1);
    EXPECT_TRUE(device->WaitForConsole(" ready\n", kBoot)) << device->Console() << device->Errors();
    return device;
  }

  void KeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart(bool board);

  std::unique_ptr<VirtualLan> lan_;
  std::unique_ptr<DhcpCapture> capture_;
};

// Over three lease periods and more, a request every 2 s from the PC; each
// is answered, the device renewing at T1 with the same address throughout.
void LanKea::KeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart(bool board) {
  auto device = Boot(board);
  const std::string address = device->LeasedAddress();
  ASSERT_NE(address, "") << device->Console();
  const std::size_t bound_at = capture_->Messages().size();

  constexpr int kRequests = 62;  // 124 s
  const auto start = Clock::now();
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::this_thread::sleep_until(start + i * 2s);
    answered += AnsweredWithOneRetry(*lan_, address) ? 1 : 0;
  }
  std::printf(
      "%s, kea's short lease (T1 10 s, T2 20 s, 40 s): %d of %d requests answered over %d s\n",
      board ? "board" : "hosted", answered, kRequests, 2 * kRequests);
  EXPECT_EQ(answered, kRequests) << device->Errors();

  const auto messages = capture_->Messages();
  const std::size_t renewals = Count(messages, bound_at, [&](const Message& m) {
    return m.op == 1 && m.type == kRequest && m.client_address == address && m.to == kServer;
  });
  EXPECT_GE(renewals, 10u) << "renewed every 10 s";
  EXPECT_EQ(Count(messages, bound_at, [](const Message& m) { return m.type == kDiscover; }), 0u);
  EXPECT_EQ(Count(messages, bound_at,
                  [&](const Message& m) { return m.type == kAck && m.your_address != address; }),
            0u);
  EXPECT_EQ(device->Errors().find("lease ended"), std::string::npos) << device->Errors();

  // A restart asks for the stored address (INIT-REBOOT), probes it and
  // takes it; no discovery.
  device.reset();
  const std::size_t restarted_at = capture_->Messages().size();
  device = Boot(board);
  EXPECT_NE(device->Console().find("\n" + address + " ready\n"), std::string::npos)
      << device->Console();
  const auto after = capture_->Messages();
  EXPECT_GE(Count(after, restarted_at,
                  [&](const Message& m) {
                    return m.op == 1 && m.type == kRequest && m.requested == address &&
                           m.client_address.empty() && m.to == "255.255.255.255";
                  }),
            1u);
  EXPECT_EQ(Count(after, restarted_at, [](const Message& m) { return m.type == kDiscover; }), 0u);
  EXPECT_EQ(StatusOf(*lan_, address), 200);
}

TEST_F(LanKea, BoardKeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart) {
  if (!HaveBoard()) GTEST_SKIP() << kNoBoard;
  KeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart(true);
}

// The same for the hosted program in LAN mode, the figure beside the board's.
TEST_F(LanKea, HostedProgramKeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart) {
  KeepsItsAddressThroughShortLeasesAndAsksForItAgainAfterARestart(false);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// kea goes away: the board renews at T1 to the server, rebinds at T2 by
// broadcast, and at the lease's end drops the address and asks for it again
// in its DISCOVER; kea back, it has it again.
TEST_F(LanKea, BoardRebindsAtT2AndAfterTheLeasesEndAsksForTheSameAddressAgain) {
  if (!HaveBoard()) GTEST_SKIP() << kNoBoard;
  auto device = Boot();
  const std::string address = device->LeasedAddress();
  ASSERT_NE(address, "") << device->Console();
  const auto acked = [&](const Message& m) { return m.type == kAck && m.your_address == address; };
  ASSERT_TRUE(capture_->WaitFor(acked, 2, 20s)) << "no renewal within T1";
  const CommandResult stop = lan_->StopDhcpServer();
  ASSERT_EQ(stop.status, 0) << stop.output;
  const auto seen = capture_->Messages();
  Clock::duration last_ack{};
  for (const Message& m : seen)
    if (acked(m)) last_ack = m.at;

  const auto after_ack = [&](const std::function<bool(const Message&)>& match) {
    return [&, match](const Message& m) { return m.at > last_ack && match(m); };
  };
  const auto renewal = after_ack([&](const Message& m) {
    return m.op == 1 && m.type == kRequest && m.client_address == address && m.to == kServer;
  });
  const auto rebinding = after_ack([&](const Message& m) {
    return m.op == 1 && m.type == kRequest && m.client_address == address &&
           m.to == "255.255.255.255";
  });
  const auto discovery = after_ack(
      [&](const Message& m) { return m.op == 1 && m.type == kDiscover && m.requested == address; });
  ASSERT_TRUE(capture_->WaitFor(discovery, 1, 60s)) << device->Errors();
  const auto first = [&](const std::function<bool(const Message&)>& match) {
    for (const Message& m : capture_->Messages())
      if (match(m)) return Seconds(m.at - last_ack);
    return -1.0;
  };
  const double renewed = first(renewal), rebound = first(rebinding), ended = first(discovery);
  EXPECT_GT(renewed, 9.5);
  EXPECT_LT(renewed, 12.0);
  EXPECT_GT(rebound, 19.5);
  EXPECT_LT(rebound, 22.0);
  EXPECT_GT(ended, 39.5);
  EXPECT_LT(ended, 42.0);
  EXPECT_NE(device->Errors().find("DHCP lease ended without renewal"), std::string::npos)
      << device->Errors();

  const CommandResult kea = lan_->StartDhcpServer("kea");
  ASSERT_EQ(kea.status, 0) << kea.output;
  EXPECT_TRUE(capture_->WaitFor(acked, 3, 40s)) << "the same address again";
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = StatusOf(*lan_, address);
    if (status != 200) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(status, 200);
}

// A host on the LAN already has the address kea offers first: the board's
// probe finds it, the board declines it to the server and takes another.
TEST_F(LanKea, BoardDeclinesAnAddressAnotherHostHoldsAndTakesAnother) {
  if (!HaveBoard()) GTEST_SKIP() << kNoBoard;
  const CommandResult host = lan_->AddArpHost(1, kFirstPoolAddress);
  ASSERT_EQ(host.status, 0) << host.output;
  auto device = Boot();
  const std::string address = device->LeasedAddress();
  ASSERT_NE(address, "") << device->Console();
  EXPECT_NE(address, kFirstPoolAddress);
  EXPECT_NE(device->Errors().find(std::string("DHCP client: ") + kFirstPoolAddress +
                                  " is in use by another host: declined\n"),
            std::string::npos)
      << device->Errors();
  const auto messages = capture_->Messages();
  EXPECT_EQ(Count(messages, 0,
                  [](const Message& m) {
                    return m.op == 1 && m.type == kDecline && m.requested == kFirstPoolAddress &&
                           m.server_id == kServer;
                  }),
            1u);
  EXPECT_EQ(StatusOf(*lan_, address), 200);
}

// The board's SYN-ACKs to connections from `ports` of the PC, as they pass
// the PC's interface: their sequence numbers by port.
std::map<std::uint16_t, std::uint32_t> InitialSequences(const VirtualLan& lan,
                                                        const std::string& address,
                                                        const std::vector<std::uint16_t>& ports) {
  std::map<std::uint16_t, std::uint32_t> numbers;
  std::thread worker([&] {
    const int ns = open(("/run/netns/" + lan.Namespace("pc")).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    const int raw = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (raw < 0) return;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    bind(raw, reinterpret_cast<sockaddr*>(&link), sizeof link);
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(80);
    inet_pton(AF_INET, address.c_str(), &board.sin_addr);
    // Reads what came until `port`'s SYN-ACK or the deadline.
    const auto take = [&](std::uint16_t port, Clock::time_point deadline) {
      while (numbers.count(port) == 0 && Clock::now() < deadline) {
        pollfd entry{raw, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        std::uint8_t ip[2048];
        const ssize_t n = recv(raw, ip, sizeof ip, 0);
        if (n < 40 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) continue;
        const std::size_t header = (ip[0] & 0x0F) * 4u;
        const std::uint8_t* tcp = ip + header;
        if (static_cast<std::size_t>(n) < header + 20 ||
            std::memcmp(ip + 12, &board.sin_addr, 4) != 0)
          continue;
        if ((tcp[13] & 0x12) != 0x12) continue;  // SYN and ACK
        const auto to = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
        numbers.emplace(to, std::uint32_t{tcp[4]} << 24 | std::uint32_t{tcp[5]} << 16 |
                                std::uint32_t{tcp[6]} << 8 | tcp[7]);
      }
    };
    for (std::uint16_t port : ports) {
      // A loaded machine may lose a frame: the connection is tried again.
      for (int attempt = 0; attempt < 3 && numbers.count(port) == 0; ++attempt) {
        if (attempt > 0) std::printf("no SYN-ACK to port %u yet: once more\n", port);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        timeval limit{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        connect(fd, reinterpret_cast<sockaddr*>(&board), sizeof board);
        // A reset, so the port is free again for the next boot at once.
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        take(port, Clock::now() + 2s);
      }
    }
    close(raw);
  });
  worker.join();
  return numbers;
}

std::int64_t Distance(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

TEST_F(LanKea, BoardInitialSequenceNumbersAreUnrelatedAcrossConnectionsAndBoots) {
  if (!HaveBoard()) GTEST_SKIP() << kNoBoard;
  const std::vector<std::uint16_t> ports = {41000, 41001, 41002, 41003, 41004, 41005, 41006, 41007};
  std::map<std::uint16_t, std::uint32_t> boots[2];
  std::string address;
  for (auto& numbers : boots) {
    auto device = Boot();
    if (address.empty()) address = device->LeasedAddress();
    ASSERT_NE(address, "") << device->Console();
    // A first connection that a service thread may not yet wait for.
    StatusOf(*lan_, address);
    numbers = InitialSequences(*lan_, address, ports);
    for (std::uint16_t port : ports)
      ASSERT_EQ(numbers.count(port), 1u) << "no SYN-ACK to port " << port << device->Errors();
    std::printf("boot %d:", static_cast<int>(&numbers - boots) + 1);
    for (const auto& [port, number] : numbers) std::printf(" %u:%u", port, number);
    std::printf("\n");
    std::printf("boot %d:", static_cast<int>(&numbers - boots) + 1);
    for (const auto& [port, number] : numbers) std::printf(" %u:%u", port, number);
    std::printf("\n");
  }
  // lwIP's own numbers were 6510 after boot and +2 or +4 from one to the next.
  for (const auto& numbers : boots) {
    for (std::size_t i = 1; i < ports.size(); ++i)
      EXPECT_GT(std::abs(Distance(numbers.at(ports[i]), numbers.at(ports[i - 1]))), 1 << 12)
          << ports[i];
  }
  // The same connection in the next boot: with the same key the two would
  // differ by the clock alone, the same for every port.
  std::int64_t low = INT64_MAX, high = INT64_MIN;
  for (std::uint16_t port : ports) {
    const std::int64_t d = Distance(boots[1].at(port), boots[0].at(port));
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_GT(high - low, std::int64_t{1} << 24) << "the key did not change between boots";
}

}  // namespace
