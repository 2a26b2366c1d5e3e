// Clients that hold connections without sending a request: while every
// service thread is busy, a newcomer takes the oldest connection whose client
// sent no whole request head for the grace (--idle-grace), on every port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "helper_firmware.h"
#ifndef TORVA_E2E_ON_BOARD
#include "http/cgi.h"
#include "http/httpd.h"
#include "platform/host/options.h"
#include "platform/host/port_kernel.h"
#include "torva/port.h"
#include "torva/port_extensions.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultGrace(1500);

constexpr char kGet[] = "GET / HTTP/1.0\r\n\r\n";
constexpr char kOk[] = "HTTP/1.0 200 Ok\r\n";

bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One attempt at a request: the response, "" when refused or reset.
std::string TryOnce(int port, const std::string& request) {
  const int fd = ConnectLocal(port);
  if (fd < 0) return "";
  std::string reply = Send(fd, request) ? ReadAll(fd, std::chrono::seconds(10)) : "";
  close(fd);
  return reply;
}

// Tries the request until it is answered or `limit` has passed.
std::string AnsweredWithin(int port, const std::string& request, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string reply;
  while ((reply = TryOnce(port, request)).empty() && Clock::now() < deadline) usleep(50 * 1000);
  return reply;
}

// True when the peer ends the connection (after any data) within `limit`.
bool EndsWithin(int fd, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[512];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Still open: nothing to read and no end.
bool StillOpen(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class SlowClientTest : public FirmwareTest {
 protected:
  void TearDown() override {
    for (int fd : held_) close(fd);
    unlink(nvram_.c_str());
  }
  // Starts the firmware with a long request deadline, so only reclaiming can
  // free a thread; returns the HTTP port.
  int Start(std::vector<std::string> more) {
    std::vector<std::string> args = {"--nvram",          nvram_,        "--http-port",       "0",
                                     "--discovery-port", FreeUdpPort(), "--request-timeout", "60"};
    args.insert(args.end(), more.begin(), more.end());
    torva_ = FirmwareTest::Start(args);
    const int port = torva_->WaitHttpPort();
    EXPECT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console() << torva_->errors();
    return port;
  }
  // Four connections, one per thread, each having sent `text`.
  void HoldFour(int port, const std::string& text) {
    for (int i = 0; i < 4; ++i) {
      const int fd = ConnectUntilLogged(*torva_, port, text, "Connected", i + 1);
      ASSERT_GE(fd, 0) << i << torva_->console();
      held_.push_back(fd);
    }
  }
  std::string nvram_ = TempPath("torva-slow");
  std::unique_ptr<TorvaProcess> torva_;
  std::vector<int> held_;
};

TEST_P(SlowClientTest, FourSilentConnectionsDoNotKeepARequestOut) {
  const int port = Start({});
  ASSERT_GT(port, 0);
  HoldFour(port, "");

  // Held until the oldest has been silent for the grace, then answered.
  const auto asked = Clock::now();
  EXPECT_EQ(AnsweredWithin(port, kGet, milliseconds(10000)).rfind(kOk, 0), 0u) << torva_->console();
  EXPECT_LE(Clock::now() - asked, kDefaultGrace + milliseconds(1000));
  ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", 2)) << torva_->console();
  // The oldest was cut as at its deadline; the newcomer took its thread.
  EXPECT_TRUE(EndsWithin(held_[0], milliseconds(5000)));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(StillOpen(held_[i])) << i;
  EXPECT_EQ(CountOf(torva_->console(), "Connected"), 5) << torva_->console();
}

TEST_P(SlowClientTest, ReclaimingIsOffWithAGraceOfZero) {
  const int port = Start({"--idle-grace", "0"});
  ASSERT_GT(port, 0);
  HoldFour(port, "");
  usleep(2000 * 1000);  // past the default grace
  EXPECT_EQ(TryOnce(port, kGet), "");
  for (int fd : held_) EXPECT_TRUE(StillOpen(fd));
  EXPECT_EQ(CountOf(torva_->console(), "Disconnected"), 0) << torva_->console();
}

// A client that sent part of its head is left alone within the grace: a
// newcomer that comes sooner waits until the oldest reaches it, and then
// only the oldest is cut.
TEST_P(SlowClientTest, PartialHeadsAreKeptForTheGrace) {
  constexpr int kGraceMs = 3000;
  const int port = Start({"--idle-grace", std::to_string(kGraceMs)});
  ASSERT_GT(port, 0);
  const auto start = Clock::now();
  HoldFour(port, "GET / HTTP/1.0\r\nUser-Agent: slow\r\n");

  EXPECT_EQ(TryOnce(port, kGet).rfind(kOk, 0), 0u) << torva_->console();
  // The device counts whole milliseconds of its tick, so its grace may end
  // up to a tick before the test's clock says; an answer that did not wait
  // would come within a few milliseconds.
  EXPECT_GE(Clock::now() - start, milliseconds(kGraceMs - 10));
  EXPECT_TRUE(EndsWithin(held_[0], milliseconds(5000)));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(StillOpen(held_[i])) << i;
}

TORVA_E2E_PORTS(SlowClientTest);

// --- clients that sent their request are never cut ---------------------------

// Hosted only: the request is held by a CGI of the test's own, in the
// program it starts (the board's pages all answer at once, and qemu's and
// lwIP's buffers take a whole page from a client that does not read). The
// rule is the same on both ports: tests/platform/test_tcp_rules.cpp.
#ifndef TORVA_E2E_ON_BOARD

std::string release_path;  // the held CGI answers once this file exists

// Holds its thread, with the request read, until the test releases it.
int HoldCgi(FILE* stream, HttpRequest* req) {
  printf("test: holding\n");
  struct stat st;
  for (int i = 0; i < 3000 && stat(release_path.c_str(), &st) != 0; ++i) SysSleep(10);
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, "text/plain", -1);
  fputs("held\r\n", stream);
  return 0;
}

void MainWithHoldCgi(void*) {
  SysRegisterCgi("hold.cgi", HoldCgi);
  app::main();
}

class BusyServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unlink(nvram_.c_str());
    unlink(release_path.c_str());
  }
  std::string nvram_ = TempPath("torva-busy");
  int http_port_ = FreeTcpPort();
  std::unique_ptr<TorvaProcess> torva_;
};

TEST_F(BusyServiceTest, FourBeingServedAreKeptAndAFifthIsReset) {
  constexpr int kGraceMs = 200;
  release_path = TempPath("torva-release");
  torva_ = std::make_unique<TorvaProcess>([this] {
    host::Options& options = host::CurrentOptions();
    options.http_port = static_cast<std::uint16_t>(http_port_);
    options.discovery_port = static_cast<std::uint16_t>(std::stoi(FreeUdpPort()));
    options.nvram = nvram_.c_str();
    options.idle_grace_ms = kGraceMs;
    if (SysHeapInit(options.heap) != 0 || SysNvMemOpen(nvram_.c_str()) != 0) return 3;
    host::Boot(MainWithHoldCgi, nullptr);
  });
  ASSERT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console() << torva_->errors();

  int clients[4];
  for (int i = 0; i < 4; ++i) {
    clients[i] = ConnectUntilLogged(*torva_, http_port_, "GET /hold.cgi HTTP/1.0\r\n\r\n",
                                    "test: holding\n", i + 1);
    ASSERT_GE(clients[i], 0) << i << torva_->console();
  }
  usleep(3 * kGraceMs * 1000);  // all four are past the grace

  EXPECT_EQ(TryOnce(http_port_, kGet), "");
  FILE* release = std::fopen(release_path.c_str(), "w");
  ASSERT_NE(release, nullptr);
  std::fclose(release);
  for (int fd : clients) {
    EXPECT_EQ(ReadAll(fd).rfind(kOk, 0), 0u);
    close(fd);
  }
  EXPECT_EQ(CountOf(torva_->console(), "Connected"), 4) << torva_->console();
}

#endif  // TORVA_E2E_ON_BOARD

}  // namespace
