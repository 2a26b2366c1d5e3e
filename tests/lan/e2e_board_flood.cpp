// The board on the virtual LAN under a flood of TCP ACKs for no connection
// (a raw socket in the PC namespace, about 20 000 a second for 4 s): the
// service threads keep answering requests from the PC, three in four within
// a second (the receive path before answered fewer than two in three).
// lwIP answers every such segment with a RST, a send; with the receive
// thread above the service threads, a flood of them left little of the
// board for its service. Needs root, the board's cross toolchain and qemu;
// skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper_lan.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBoot = 90s;

// Runs `body` on a thread in namespace `netns` (threads it starts are there too).
void InNamespace(const std::string& netns, const std::function<void()>& body) {
  std::thread runner([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    body();
  });
  runner.join();
}

std::uint16_t Checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] << 8 | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A bare ACK from `from` (a random port and numbers) to `to`:80.
std::vector<std::uint8_t> Ack(in_addr from, in_addr to, std::mt19937& random) {
  std::vector<std::uint8_t> tcp(20, 0);
  const std::uint16_t port = static_cast<std::uint16_t>(20000 + random() % 40000);
  const std::uint32_t seq = random(), ack = random();
  tcp[0] = port >> 8, tcp[1] = port & 0xFF, tcp[2] = 0, tcp[3] = 80;
  for (int i = 0; i < 4; ++i) tcp[4 + i] = seq >> (24 - 8 * i), tcp[8 + i] = ack >> (24 - 8 * i);
  tcp[12] = 5 << 4, tcp[13] = 0x10, tcp[14] = 0xFF, tcp[15] = 0xFF;
  std::vector<std::uint8_t> pseudo(12);
  std::memcpy(&pseudo[0], &from, 4);
  std::memcpy(&pseudo[4], &to, 4);
  pseudo[9] = IPPROTO_TCP, pseudo[11] = 20;
  pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
  const std::uint16_t sum = Checksum(pseudo);
  tcp[16] = sum >> 8, tcp[17] = sum & 0xFF;
  return tcp;
}

// GET / answered with a 200 within `limit` (a reset before any byte, as the
// board gives while no service thread waits, is asked again within it).
bool Answered(in_addr to, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(80);
    peer.sin_addr = to;
    connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    std::string reply;
    bool sent = false, reset = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (!sent) {
        constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
        reset = send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0;
        if (reset) break;
        sent = true;
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0) reset = reply.empty();
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!reply.empty() || !reset) return reply.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LanBoardFlood, AckFloodForNoConnectionLeavesHttpAnswered) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
  if (std::string(TORVA_BOARD_IMAGE).empty())
    GTEST_SKIP() << "no board image: arm-none-eabi-g++ or qemu-system-arm is missing";
  VirtualLan lan(1, true);
  ASSERT_TRUE(lan.ok()) << lan.error();
  Firmware device(lan, 1, OnBoard{TORVA_BOARD_IMAGE});
  ASSERT_TRUE(device.WaitForConsole(" ready\n", kBoot)) << device.Console() << device.Errors();
  const std::string address = device.LeasedAddress();
  ASSERT_NE(address, "") << device.Console();
  in_addr board{}, pc{};
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &board), 1);
  pc = board;
  reinterpret_cast<std::uint8_t*>(&pc)[3] = 1;  // the PC is A.B.C.1

  constexpr int kRate = 20000;
  constexpr auto kFlood = 4s;
  std::vector<char> outcome;  // per request: + answered, - not
  long sent = 0;
  InNamespace(lan.Namespace("pc"), [&] {
    ASSERT_TRUE(Answered(board, 5s)) << "before the flood";
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
      std::mt19937 random(1);
      std::vector<std::vector<std::uint8_t>> segments;
      for (int i = 0; i < 256; ++i) segments.push_back(Ack(pc, board, random));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = board;
      const auto began = Clock::now();
      for (auto now = began; now - began < kFlood; now = Clock::now()) {
        const long due =
            std::chrono::duration_cast<std::chrono::microseconds>(now - began).count() * kRate /
            1000000;
        for (; sent < due; ++sent) {
          const auto& s = segments[static_cast<std::size_t>(sent) % segments.size()];
          sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(200us);
      }
      close(fd);
      flooding = false;
    });
    std::vector<std::thread> probers;
    outcome.assign(64, '?');
    while (flooding && probers.size() < outcome.size()) {
      probers.emplace_back([&, i = probers.size()] { outcome[i] = Answered(board, 1s) ? '+' : '-'; });
      std::this_thread::sleep_for(100ms);
    }
    flood.join();
    for (std::thread& t : probers) t.join();
    outcome.resize(probers.size());
  });
  const auto answered = std::count(outcome.begin(), outcome.end(), '+');
  std::printf("board, %ld ACKs in 4 s: %ld of %zu requests answered: %s\n", sent,
              static_cast<long>(answered), outcome.size(),
              std::string(outcome.begin(), outcome.end()).c_str());
  EXPECT_GT(sent, 0);
  EXPECT_GE(answered * 4, 3 * static_cast<long>(outcome.size()))
      << std::string(outcome.begin(), outcome.end()) << "\n" << device.Errors();
}

}  // namespace
