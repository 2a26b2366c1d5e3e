// The board's networking under qemu's user network (scripts/board run): the
// start-up paths across reboots with the EEPROM image and qemu's DHCP server
// (without one: StartupTest, on every port), a discovery query and set
// request through the forwarded UDP port, followed by a reboot onto the fixed
// address and name; a new start on the HTTP port just served. The built-in
// files through the forwarded TCP port: PagesTest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "discovery_client.h"
#include "helper_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kBanner[] = "\n\r\n\rTorvaOS 4.2.1 HTTP Daemon...";
using board_test::DiscoveryClient;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BoardNetTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TORVA_CREDENTIALS"); }
  void TearDown() override {
    unsetenv("BOARD_NETWORK");
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  // Boots the image on the user network (or with the cable unplugged) and
  // waits for the "ready" line.
  std::unique_ptr<BoardProcess> Boot(bool unplugged = false, std::vector<std::string> more = {}) {
    udp_port_ = FreeUdpPort();
    std::vector<std::string> args = {"--nvram",          nvram_,   "--http-port", "0",
                                     "--discovery-port", udp_port_};
    args.insert(args.end(), more.begin(), more.end());
    auto board = std::make_unique<BoardProcess>(args, FirmwareOptions{.alone = unplugged});
    EXPECT_TRUE(board->booted()) << board->console() << board->errors();
    return board;
  }
  std::string nvram_ = TempPath("torva-board-net");
  std::string udp_port_;
};

TEST_F(BoardNetTest, StartUpPathsAcrossReboots) {
  const std::string dhcp_first =
      std::string(kBanner) + "Configure eth0...initial boot...10.0.2.15 ready\n\r";
  const std::string stored = std::string(kBanner) + "Configure eth0...OK\n\r10.0.2.15 ready\n\r";
  {  // Blank image, qemu's DHCP server: the lease, stored.
    auto board = Boot();
    EXPECT_EQ(board->console(), dhcp_first);
    EXPECT_EQ(board->Stop(), 0);
  }
  {  // The stored record, DHCP again.
    auto board = Boot();
    EXPECT_EQ(board->console(), stored);
    EXPECT_EQ(board->Stop(), 0);
  }
  {  // The stored record and no DHCP server: the stored address.
    auto board = Boot(true, {"--dhcp-timeout", "1000"});
    EXPECT_EQ(board->console(), stored);
    EXPECT_EQ(board->Stop(), 0);
  }
}

// Connections the board served leave TIME-WAIT on its port behind, which
// must not keep the next start off it, as it does not keep qemu off; a port
// someone listens on is still refused.
TEST_F(BoardNetTest, StartsAgainAtOnceOnTheHttpPortItServedButNotOnABusyOne) {
  const int http_port = FreeTcpPort();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto board = Boot(false, {"--http-port", std::to_string(http_port)});
    ASSERT_EQ(board->WaitHttpPort(), http_port) << board->errors();
    EXPECT_EQ(AskBoard(http_port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
    EXPECT_EQ(board->Stop(), 0);
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;  // beside the TIME-WAIT left behind
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(http_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  BoardProcess busy({"--nvram", nvram_, "--http-port", std::to_string(http_port),
                     "--discovery-port", FreeUdpPort()});
  EXPECT_EQ(busy.WaitExit(15s), 1);
  EXPECT_NE(busy.errors().find("cannot serve HTTP on port " + std::to_string(http_port) +
                               ": Address already in use"),
            std::string::npos)
      << busy.errors();
  close(listener);
}

std::string Address(const std::string& bytes, std::size_t at) {
  return std::to_string(static_cast<unsigned char>(bytes[at])) + "." +
         std::to_string(static_cast<unsigned char>(bytes[at + 1])) + "." +
         std::to_string(static_cast<unsigned char>(bytes[at + 2])) + "." +
         std::to_string(static_cast<unsigned char>(bytes[at + 3]));
}

TEST_F(BoardNetTest, DiscoverySetRequestThenRebootOntoTheFixedAddressAndName) {
  {
    auto board = Boot();
    DiscoveryClient client(std::stoi(udp_port_));
    const std::string announcement = client.Query();
    ASSERT_EQ(announcement.size(), 36u) << board->errors();
    EXPECT_EQ(announcement[5], '\x10');
    EXPECT_EQ(Address(announcement, 12), "10.0.2.15");
    EXPECT_EQ(Address(announcement, 16), "255.255.255.0");
    EXPECT_EQ(Address(announcement, 20), "10.0.2.2");
    EXPECT_EQ(announcement.substr(28, 8), std::string("torva\0\0\0", 8));

    // The same transaction id, kind 2: a fixed address in qemu's network.
    std::string set = announcement;
    set[4] = 2;
    const std::string fixed = {10, 0, 2, 99};
    set.replace(12, 4, fixed);
    set.replace(24, 4, fixed);
    // A name other than the default, all 16 bytes of it: kept across the reboot.
    set.replace(28, 8, std::string("bench7\0\0", 8));
    set += std::string(8, '\0');
    client.Send(set);
    // Wait for the record in the image: static_address at 64 + 28.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ReadFile(nvram_).substr(92, 4) != fixed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ReadFile(nvram_).substr(92, 4), fixed) << board->console() << board->errors();
    EXPECT_EQ(board->Stop(), 0);
  }
  auto board = Boot();
  EXPECT_EQ(board->console(), std::string(kBanner) + "Configure eth0...OK\n\r10.0.2.99 ready\n\r");
  const int port = board->WaitHttpPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(AskBoard(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  const std::string announcement = DiscoveryClient(std::stoi(udp_port_)).Query();
  EXPECT_EQ(Address(announcement, 24), "10.0.2.99");
  EXPECT_EQ(announcement.substr(28, 8), std::string("bench7\0\0", 8));
}

}  // namespace
