// The connection service threads of the running firmware, on every port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>

#include "helper_firmware.h"
#include "support/built_in.h"

namespace {

class ServiceTest : public FirmwareTest {
 protected:
  void TearDown() override {
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  // Starts the program; returns its HTTP port.
  int Start(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--nvram",          nvram_,        "--http-port",       "0",
                                     "--discovery-port", FreeUdpPort(), "--request-timeout", "60"};
    args.insert(args.end(), more.begin(), more.end());
    torva_ = FirmwareTest::Start(args);
    const int port = torva_->WaitHttpPort();
    EXPECT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console() << torva_->errors();
    return port;
  }
  std::string nvram_ = TempPath("torva-service");
  std::unique_ptr<TorvaProcess> torva_;
};

constexpr char kGet[] = "GET / HTTP/1.0\r\n\r\n";

TEST_P(ServiceTest, EachConnectionIsLoggedWithTheFreeHeap) {
  const int port = Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Exchange(port, kGet).rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  ASSERT_TRUE(torva_->WaitConsole("Disconnected\n")) << torva_->console();
  EXPECT_TRUE(std::regex_search(
      torva_->console(),
      std::regex("\\[1\\] Connected, [0-9]+ bytes free\n\r\\[1\\] Disconnected\n\r")))
      << torva_->console();
}

// Four threads serve four clients; with all busy nothing listens, so a fifth
// client is refused until one of them is done. These four stay silent, so
// reclaiming idle connections is off here (the slow-client tests cover it).
TEST_P(ServiceTest, FourAtOnceTheFifthRefusedUntilOneCloses) {
  const int port = Start({"--idle-grace", "0"});
  ASSERT_GT(port, 0);
  int held[4];
  for (int i = 0; i < 4; ++i) {
    held[i] = ConnectUntilLogged(*torva_, port, "", "Connected", i + 1);
    ASSERT_GE(held[i], 0) << i << torva_->console();
  }
  for (const char* tag : {"[1] Connected", "[2] Connected", "[3] Connected", "[4] Connected"})
    EXPECT_NE(torva_->console().find(tag), std::string::npos) << tag;

  const int refused = ConnectLocal(port);
  const int error = errno;
  if (refused >= 0) {
    // Connected at the host's level only: the reset follows at once.
    EXPECT_EQ(ReadAll(refused, std::chrono::seconds(2)), "");
    close(refused);
  } else {
    EXPECT_EQ(error, ECONNREFUSED);
  }
  EXPECT_EQ(CountOf(torva_->console(), "Connected"), 4);

  ASSERT_EQ(send(held[0], kGet, sizeof kGet - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof kGet - 1));
  EXPECT_EQ(ReadAll(held[0]).rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  close(held[0]);
  ASSERT_TRUE(torva_->WaitConsole("Disconnected\n")) << torva_->console();

  // The thread that finished listens again shortly after its log line; a
  // client that comes before that is still refused, so try for a while.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((reply = Exchange(port, kGet)).empty() && std::chrono::steady_clock::now() < deadline)
    usleep(20 * 1000);
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << torva_->console();
  for (int i = 1; i < 4; ++i) close(held[i]);
  EXPECT_TRUE(torva_->WaitConsole("Disconnected\n", 5)) << torva_->console();
}

// Each of the four has sent part of its request, so every thread is busy
// reading: with reclaiming off a fifth is reset, and the four are then
// answered whole (the slow-client suite has the grace).
TEST_P(ServiceTest, FourServedWhileAFifthIsReset) {
  const int port = Start({"--idle-grace", "0"});
  ASSERT_GT(port, 0);
  int held[4];
  for (int i = 0; i < 4; ++i) {
    held[i] = ConnectUntilLogged(*torva_, port, "GET /index.html HTTP/1.0\r\n", "Connected", i + 1);
    ASSERT_GE(held[i], 0) << i << torva_->console();
  }
  // Refused by the host, or (through qemu) connected and reset at once.
  const int fifth = ConnectLocal(port);
  if (fifth >= 0) {
    EXPECT_EQ(ReadAll(fifth, std::chrono::seconds(5)), "");
    close(fifth);
  }
  for (int fd : held) ASSERT_EQ(send(fd, "\r\n", 2, MSG_NOSIGNAL), 2);
  for (int fd : held) {
    const std::string reply = ReadAll(fd);
    close(fd);
    EXPECT_EQ(reply, BuiltInAnswer(kBuiltInFiles[1]));
  }
  EXPECT_TRUE(torva_->WaitConsole("Disconnected\n", 4)) << torva_->console();
  EXPECT_EQ(CountOf(torva_->console(), "Connected"), 4) << torva_->console();
}

TORVA_E2E_PORTS(ServiceTest);

}  // namespace
