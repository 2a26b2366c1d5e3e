// The board's service under bursts and floods (scripts/board run, qemu's user
// network): eight clients at once, one request per connection, and then the
// board still answers at once; a flood of discovery queries, during which
// HTTP requests are still answered within a second. The faults this guards
// against left the receive thread reading frames while the service threads,
// below it, never ran, or the controller full while they ran.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";

bool Answered(const std::string& reply) { return reply.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0; }

// A whole answer within `limit`; an empty reply (qemu took the connection
// while no service thread waited) is asked again within it.
bool AnsweredWithin(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = ConnectLocal(port);
    if (fd < 0) return false;
    send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::string reply = ReadAll(fd, left > 0ms ? left : 0ms);
    close(fd);
    if (!reply.empty()) return Answered(reply) && Clock::now() < deadline;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class BoardFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = std::make_unique<BoardProcess>(std::vector<std::string>{
        "--nvram", nvram_, "--http-port", "0", "--discovery-port", udp_port_});
    port_ = board_->WaitHttpPort();
    ASSERT_TRUE(board_->booted()) << board_->console() << board_->errors();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (board_) {
      EXPECT_EQ(board_->errors().find("panic"), std::string::npos) << board_->errors();
      EXPECT_EQ(board_->Stop(), 0) << board_->errors();
    }
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  // Reads the board's console and errors for `time`: qemu stops the board
  // while its console pipe is full, and every request writes lines there.
  void Pump(std::chrono::milliseconds time) { (void)board_->WaitConsole("\x01", 1, time); }
  // Whole answers within `limit` each, `count` in a row.
  void ExpectPromptAnswers(int count, std::chrono::milliseconds limit) {
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(AnsweredWithin(port_, limit)) << "request " << i << " " << board_->errors();
  }

  std::string nvram_ = TempPath("torva-board-flood");
  std::string udp_port_ = FreeUdpPort();
  std::unique_ptr<BoardProcess> board_;
  int port_ = 0;
};

TEST_F(BoardFloodTest, EightClientsAtOnceThenPromptAnswers) {
  constexpr int kClients = 8;
  const auto end = Clock::now() + 3s;
  std::atomic<int> answered{0};
  std::atomic<int> running{kClients};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (Clock::now() < end)
        if (AnsweredWithin(port_, 5s)) ++answered;
      --running;
    });
  }
  while (running > 0) Pump(50ms);
  for (std::thread& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  // 5 s: a connection qemu's listener had no room for right after the burst
  // is the host's SYN again after 1 s and 3 s, before the board sees it.
  ExpectPromptAnswers(5, 5s);
}

// Queries at about 40 000 a second for 4 s, in bursts of 200 (as a sender
// that writes as fast as it can between its pauses), from a socket of their
// own; a request every 100 ms meanwhile, each given a second. qemu's user
// network hands a burst to the controller at once, and what does not fit
// in its four packets is lost, a request's segments among them now and
// then: so most requests, not all, must be answered.
TEST_F(BoardFloodTest, DiscoveryFloodLeavesHttpAnswered) {
  constexpr int kBurst = 200;
  constexpr auto kPause = 5ms;
  constexpr auto kFlood = 4s;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(udp_port_)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string query(36, '\0');
    const auto began = Clock::now();
    for (auto due = began; due - began < kFlood; due += kPause) {
      for (int i = 0; i < kBurst; ++i)
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_until(due + kPause);
    }
    close(fd);
    flooding = false;
  });
  std::vector<std::thread> probers;
  std::vector<char> outcome(64, '?');  // per request: + answered, - not
  while (flooding && probers.size() < outcome.size()) {
    probers.emplace_back([&, i = probers.size()] { outcome[i] = AnsweredWithin(port_, 1s) ? '+' : '-'; });
    Pump(100ms);
  }
  flood.join();
  for (std::thread& t : probers) t.join();
  outcome.resize(probers.size());
  const auto answered = std::count(outcome.begin(), outcome.end(), '+');
  EXPECT_GE(answered * 5, 2 * static_cast<long>(outcome.size()))
      << std::string(outcome.begin(), outcome.end()) << "\n" << board_->errors();
  ExpectPromptAnswers(3, 3s);
}

}  // namespace
