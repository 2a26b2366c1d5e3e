// The discovery responder's delays on the simulated clock: the start-up
// announcement's delay from the MAC address and the tick count, and the
// pause after every datagram with the receive queue's limit. Each scenario
// boots a kernel in a child (a death test); the test's side is a thread of
// that kernel with a loopback socket, so every tick is exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/discover.h"
#include "net/telegram.h"
#include "platform/host/options.h"
#include "platform/host/port_kernel.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/port_extensions.h"

namespace {

std::uint16_t discovery_port = 0;  // host port of device port 9806

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "failed: %s (errno %d)\n", what, errno);
  host::Shutdown(3);
}

std::uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sin;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
    return 0;
  close(fd);
  return ntohs(sin.sin_port);
}

// The test's end on the discovery port beside the device (the protocol
// answers on that port), watched by the kernel's event loop.
struct PcSide {
  int fd = -1;
  host::Watch watch;

  explicit PcSide(std::uint32_t address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = htons(discovery_port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
      Fail("bind");
    watch.fd = fd;
    if (host::WatchAdd(watch) != 0) Fail("watch");
  }

  // The next datagram's length, waiting until `deadline_ms` (a NowMs()
  // value); -1 when none came by then. Checks that it is an announcement.
  int Receive(std::uint64_t deadline_ms, std::uint8_t* telegram = nullptr) {
    std::uint8_t buffer[telegram::kBufferSize];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        if (n != static_cast<ssize_t>(telegram::kAnnouncementLength) ||
            buffer[telegram::kKind] != static_cast<std::uint8_t>(telegram::Kind::kAnnouncement))
          Fail("not an announcement");
        if (telegram != nullptr) std::memcpy(telegram, buffer, static_cast<std::size_t>(n));
        return static_cast<int>(n);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("recv");
      if (host::WaitReadable(watch, deadline_ms) != 0) return -1;
    }
  }

  // A query of `length` bytes (kind 0, the rest zero) to the device at
  // `address`.
  void Query(std::uint32_t address, int length) {
    std::uint8_t query[telegram::kBufferSize] = {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(discovery_port);
    if (sendto(fd, query, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != length)
      Fail("sendto");
  }
};

// --- the start-up announcement ---------------------------------------------

std::uint32_t start_tick = 0;

void AnnouncementScenario(void*) {
  const std::uint32_t registered = SysGetTickCount();
  if (registered != start_tick) Fail("ticks passed before the scenario");
  PcSide pc(htonl(INADDR_ANY));  // the announcement is a broadcast
  if (SysRegisterDiscovery(0xFFFFFFFFu, 0, kDiscoveryAnnounceAtStart) != 0) Fail("register");
  std::uint8_t announcement[telegram::kBufferSize];
  if (pc.Receive(kernel::NowMs() + 5000, announcement) < 0) Fail("no announcement");
  std::fprintf(stderr, "announced after %lu with id %08lx\n",
               static_cast<unsigned long>(SysGetTickCount() - registered),
               static_cast<unsigned long>(telegram::LoadLe32(announcement)));
  host::Shutdown(0);
}

void Boot(ThreadEntry scenario, const std::uint8_t (&mac)[6], std::uint32_t ticks) {
  discovery_port = FreeUdpPort();
  host::CurrentOptions().discovery_port = discovery_port;
  confnet = NetConfigRecord{};
  std::memcpy(confnet.mac_address, mac, sizeof mac);
  // The device on loopback: the test's address 127.0.0.1 is on its subnet.
  SetConfigAddress(confnet.ip_address, htonl(INADDR_LOOPBACK));
  SetConfigAddress(confnet.netmask, htonl(0xFF000000u));
  if (SysHeapInit(64 * 1024) != 0) Fail("heap");
  host::UseSimulatedTime();
  kernel::SetTickCount(ticks);
  start_tick = ticks;
  host::Boot(scenario, nullptr);
}

class DiscoveryTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
  return text;
}

// The delay is (bytes 2 to 5 of the MAC, little-endian, plus the tick count
// at the start) mod 2048, plus 500; that sum is also the first transaction id.
TEST_F(DiscoveryTimingTest, AnnouncementWaitsTheDelayFromMacAndTicks) {
  struct Case {
    std::uint8_t mac[6];
    std::uint32_t ticks;
    std::uint32_t delay;
  } cases[] = {
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 500},
      {{0x02, 0x00, 0xFF, 0x07, 0x00, 0x00}, 0, 2547},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 2047, 2547},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 2048, 500},
      {{0x02, 0x00, 0x00, 0x30, 0x00, 0x35}, 1000, 1500},
      {{0x02, 0x00, 0x12, 0x34, 0x56, 0x78}, 5, 1547},
      // Only the low 11 bits count, of the sum as a 32-bit number.
      {{0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 500},
      {{0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, 0xFFFFFFFFu, 500},
      {{0x02, 0x00, 0xFF, 0x0F, 0x00, 0x80}, 0x00012345u, 0x344 + 500},
  };
  for (const Case& c : cases) {
    const std::uint32_t id = telegram::LoadLe32(&c.mac[2]) + c.ticks;
    ASSERT_EQ(id % 2048 + 500, c.delay) << "the table's own sum, ticks " << c.ticks;
    EXPECT_EXIT(Boot(AnnouncementScenario, c.mac, c.ticks), ::testing::ExitedWithCode(0),
                "announced after " + std::to_string(c.delay) + " with id " + Hex(id) + "\n")
        << "ticks " << c.ticks;
  }
}

// --- the pause after every datagram and the receive queue ----------------------

// A query goes out at `at` (ticks after the first one) with `length` bytes.
struct Send {
  std::uint32_t at;
  int length;
};
std::vector<Send> sends;

// Sends the queries on their ticks and prints the tick of every answer,
// counted from the first query, until 3 s after the last.
void PauseScenario(void*) {
  // The replies come to the sender's address on the discovery port; the
  // device is reached on another loopback address, so the socket bound to
  // 127.0.0.1 takes the replies and the device's own socket does not.
  PcSide pc(htonl(INADDR_LOOPBACK));
  const std::uint32_t device = htonl(0x7F000002u);
  if (SysRegisterDiscovery(0xFFFFFFFFu, 0, 0) != 0) Fail("register");
  SysSleep(10);  // the responder waits for its first datagram
  const std::uint64_t start = kernel::NowMs();
  std::string line = "answered at:";
  std::size_t next = 0;
  for (;;) {
    while (next < sends.size() && kernel::NowMs() >= start + sends[next].at)
      pc.Query(device, sends[next++].length);
    const std::uint64_t until =
        next < sends.size() ? start + sends[next].at : start + sends.back().at + 3000;
    if (pc.Receive(until) > 0) {
      line += ' ';
      line += std::to_string(kernel::NowMs() - start);
    }
    else if (next == sends.size())
      break;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  host::Shutdown(0);
}

TEST_F(DiscoveryTimingTest, QueriesAreAnsweredOnePerPauseAndABurstBeyondTheQueueIsDropped) {
  const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35};
  struct Case {
    const char* what;
    std::vector<Send> sends;
    const char* answered;
  } cases[] = {
      {"every 30 ms",
       {{0, 36}, {30, 36}, {60, 36}, {90, 36}, {120, 36}},
       "answered at: 0 100 200 300 400\n"},
      // 10 of 36 bytes fit in 384; the 11th and 12th are dropped.
      {"12 at once", std::vector<Send>(12, Send{0, 36}),
       "answered at: 0 100 200 300 400 500 600 700 800 900\n"},
      // Exactly 384 bytes fit; the first leaves the queue only as it is
      // answered, so a fifth query fits again after that.
      {"4 of 128 at once, one more later",
       {{0, 128}, {0, 128}, {0, 128}, {0, 128}, {50, 128}},
       "answered at: 0 100 200 300\n"},
      // Once the queue has drained, the pause alone spaces the answers.
      {"a burst after a quiet spell",
       {{0, 36}, {500, 36}, {500, 36}, {550, 36}},
       "answered at: 0 500 600 700\n"},
  };
  for (const Case& c : cases) {
    sends = c.sends;
    EXPECT_EXIT(Boot(PauseScenario, mac, 1000), ::testing::ExitedWithCode(0), c.answered) << c.what;
  }
}

}  // namespace
