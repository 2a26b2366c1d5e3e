// The TCP socket rules (platform/services/tcp_socket.h) against a fake
// transport: the queue, the hand-over, the fifth reset, the idle grace, the
// deadline and the close-at-once decision, as every port runs them. Time is
// passed in, so nothing waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/services/tcp_socket.h"

namespace {

constexpr std::uint16_t kPort = 80;
constexpr std::uint64_t kGrace = 1500;

struct FakePort {
  services::TcpSocketCore core;  // first, as in every port's
  bool unread = false;
};

struct FakeSocket {
  TcpSocketRecord record{};
  FakePort port;
};

std::vector<std::string> events;  // what the rules asked of the transport
FakeSocket sockets[6];

std::string NameOf(const TcpSocketRecord* record) {
  // Built by appending: g++ 12 at -O3 warns, wrongly, on "s" + to_string().
  std::string name = "s";
  for (int i = 0; i < 6; ++i) {
    if (&sockets[i].record == record) {
      name += static_cast<char>('0' + i);
      return name;
    }
  }
  return "?";
}

const services::TcpTransport kFake = {
    [](TcpSocketRecord* record, const services::TcpArrival& arrival) {
      record->state = kTcpEstablished;  // its thread runs at once here
      events.push_back("attach " + std::to_string(arrival.handle) + " " + NameOf(record));
    },
    [](const services::TcpArrival& arrival) {
      events.push_back("reset " + std::to_string(arrival.handle));
    },
    [](TcpSocketRecord* record) { return reinterpret_cast<FakePort*>(record->port)->unread; },
    [](TcpSocketRecord* record) { events.push_back("cut " + NameOf(record)); },
    [](std::uint64_t at) { events.push_back("expire at " + std::to_string(at)); },
};

services::TcpArrival Arrival(std::uintptr_t handle) { return {handle, 0x0100007f, 0x3930}; }

class TcpRules : public ::testing::Test {
 protected:
  void SetUp() override {
    services::TcpUseTransport(&kFake, nullptr);
    services::TcpConfigure({10, static_cast<std::uint32_t>(kGrace)});
    listener_ = services::TcpListenerFor(kPort);
    ASSERT_NE(listener_, nullptr);
    *listener_ = services::TcpListener{};
    listener_->port = kPort;
    tcpSocketList = nullptr;
    for (FakeSocket& s : sockets) {
      s = FakeSocket{};
      s.record.port = reinterpret_cast<TcpSocketPort*>(&s.port);
      s.record.next = tcpSocketList;
      tcpSocketList = &s.record;
    }
    events.clear();
  }
  void TearDown() override {
    tcpSocketList = nullptr;
    *listener_ = services::TcpListener{};  // the slot is free again
  }

  // Sockets s0..s(n-1) wait in turn at `now`.
  void Wait(int first, int count, std::uint64_t now) {
    for (int i = first; i < first + count; ++i) {
      services::TcpListen(&sockets[i].record, *listener_);
      services::TcpWait(&sockets[i].record, *listener_, now);
    }
  }
  // Four waiting sockets, each given a connection at t = 0, 1, 2, 3.
  void FourConnected() {
    Wait(0, 4, 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(services::TcpArrived(*listener_, Arrival(10 + i), i));
    events.clear();
  }
  services::TcpListener* listener_ = nullptr;
};

using Events = std::vector<std::string>;

TEST_F(TcpRules, ConnectionsGoToTheWaitersInOrderAndAFifthOfBusyClientsIsReset) {
  FourConnected();
  EXPECT_TRUE(services::CoreOf(&sockets[3].record).connected);
  EXPECT_EQ(listener_->first, nullptr);
  services::TcpHeadRead(&sockets[0].record, false);  // answered
  services::TcpHeadRead(&sockets[1].record, true);   // its body is read
  services::TcpAnswering(&sockets[2].record);        // written to
  sockets[3].port.unread = true;                     // its bytes wait for its thread
  EXPECT_FALSE(services::TcpArrived(*listener_, Arrival(20), 10 * kGrace));
  EXPECT_EQ(events, (Events{"reset 20"}));
}

TEST_F(TcpRules, ANewcomerTakesTheOldestIdleThreadAndIsHandedOverOnItsNextAccept) {
  Wait(0, 4, 0);
  const char* order[] = {"attach 10 s0", "attach 11 s1", "attach 12 s2", "attach 13 s3"};
  for (int i = 0; i < 4; ++i) services::TcpArrived(*listener_, Arrival(10 + i), i);
  EXPECT_EQ(events, (Events{order[0], order[1], order[2], order[3]}));
  events.clear();
  sockets[0].port.unread = true;  // sent bytes: not idle, though older
  EXPECT_TRUE(services::TcpArrived(*listener_, Arrival(20), kGrace + 1));
  EXPECT_EQ(events, (Events{"cut s1", "expire at " + std::to_string(kGrace + 1 + 2000)}));
  EXPECT_TRUE(services::TcpPastDeadline(services::CoreOf(&sockets[1].record), kGrace + 1));
  // The cut thread's next socket gets the held newcomer at once.
  events.clear();
  Wait(4, 1, kGrace + 5);
  EXPECT_EQ(events, (Events{"attach 20 s4"}));
  EXPECT_EQ(services::TcpExpireHeld(kGrace + 5000), 0u);
  EXPECT_EQ(events.size(), 1u);  // nothing more held, nothing reset
}

TEST_F(TcpRules, ANewcomerBeforeTheGraceIsHeldUntilTheOldestIdleReachesIt) {
  FourConnected();
  EXPECT_TRUE(services::TcpArrived(*listener_, Arrival(20), 500));
  EXPECT_EQ(events, (Events{"expire at " + std::to_string(kGrace)}));
  EXPECT_EQ(services::TcpExpireHeld(kGrace - 1), kGrace);
  events.clear();
  EXPECT_EQ(services::TcpExpireHeld(kGrace), kGrace + 2000);
  EXPECT_EQ(events, (Events{"cut s0"}));
  // No thread came back in time: the newcomer is reset, and only s0 was cut.
  events.clear();
  EXPECT_EQ(services::TcpExpireHeld(kGrace + 2000), 0u);
  EXPECT_EQ(events, (Events{"reset 20"}));
}

TEST_F(TcpRules, HeldNewcomersThatFindNoIdleClientOrAreGoneAreDropped) {
  FourConnected();
  EXPECT_TRUE(services::TcpArrived(*listener_, Arrival(20), 100));
  EXPECT_TRUE(services::TcpArrived(*listener_, Arrival(21), 101));
  services::TcpHeldGone(20);  // its client reset it
  for (int i = 0; i < 4; ++i) services::TcpHeadRead(&sockets[i].record, false);
  events.clear();
  // At the grace nobody is idle any more: the one left is reset.
  EXPECT_EQ(services::TcpExpireHeld(kGrace), 0u);
  EXPECT_EQ(events, (Events{"reset 21"}));
}

// Idle clients hold all four threads and newcomers keep coming, one every
// 100 ms (a slow-header attack): each newcomer held shortens the grace,
// so within a few arrivals a thread is cut per newcomer and none is reset.
// Without any newcomer nobody is cut, however slow.
TEST_F(TcpRules, AStreamOfNewcomersShortensTheGraceUntilEachGetsAThread) {
  FourConnected();
  EXPECT_EQ(services::TcpExpireHeld(60000), 0u);
  EXPECT_TRUE(events.empty());
  int handed = 0;
  std::uint64_t now = 60000;
  // Newcomers arrive; the idle clients are all younger than the grace
  // (connected anew at 60 000).
  for (int i = 0; i < 4; ++i) services::CoreOf(&sockets[i].record).connected_at = now;
  for (int n = 0; n < 40; ++n, now += 100) {
    ASSERT_TRUE(services::TcpArrived(*listener_, Arrival(100 + n), now)) << n;
    for (std::uint64_t t = now; t < now + 100; t += 10) services::TcpExpireHeld(t);
    // Every cut thread comes back for the next newcomer, which is then
    // idle as a slow-header client is.
    const Events seen = events;
    for (const std::string& e : seen) {
      if (e.rfind("cut ", 0) != 0) continue;
      const int s = e[5] - '0';
      sockets[s].record.state = kTcpClosed;
      services::CoreOf(&sockets[s].record) = services::TcpSocketCore{};
      Wait(s, 1, now + 50);
      ++handed;
    }
    for (const std::string& e : events) EXPECT_EQ(e.rfind("reset", 0), std::string::npos) << e;
    events.clear();
  }
  EXPECT_GE(handed, 36);  // all but the few the shortening took
  EXPECT_LE(listener_->held_count, 6);
}

TEST_F(TcpRules, AGraceOfZeroResetsANewcomerWhatever) {
  services::TcpConfigure({10, 0});
  FourConnected();
  EXPECT_FALSE(services::TcpArrived(*listener_, Arrival(20), 100 * kGrace));
  EXPECT_EQ(events, (Events{"reset 20"}));
}

TEST_F(TcpRules, TheDeadlineRunsFromTheFirstRead) {
  services::TcpSocketCore core;
  services::TcpArmDeadline(core, 5000);
  services::TcpArmDeadline(core, 9000);  // later reads leave it
  EXPECT_FALSE(services::TcpPastDeadline(core, 14999));
  EXPECT_TRUE(services::TcpPastDeadline(core, 15000));
  services::TcpConfigure({0, static_cast<std::uint32_t>(kGrace)});
  services::TcpSocketCore endless;
  services::TcpArmDeadline(endless, 5000);
  EXPECT_FALSE(services::TcpPastDeadline(endless, ~0ull));
}

TEST_F(TcpRules, ACloseIsAtOnceOnlyWhenTheClientSendsNoMore) {
  struct Case {
    bool client_closed, head_read, body_follows, unread, reclaimed, at_once;
  } cases[] = {
      {true, false, false, true, false, true},     // it closed: whatever is left
      {false, true, false, false, false, true},    // head read, no body, nothing left
      {false, true, true, false, false, false},    // a body follows
      {false, true, false, true, false, false},    // bytes after the head
      {false, false, false, false, false, false},  // the head was never read whole
      {false, false, false, true, true, true},     // cut for a newcomer: nothing to lose
  };
  FourConnected();
  TcpSocketRecord* record = &sockets[0].record;
  for (const Case& c : cases) {
    services::CoreOf(record).head_read = c.head_read;
    services::CoreOf(record).body_follows = c.body_follows;
    services::CoreOf(record).reclaimed = c.reclaimed;
    sockets[0].port.unread = c.unread;
    EXPECT_EQ(services::TcpClosesAtOnce(record, c.client_closed), c.at_once)
        << c.client_closed << c.head_read << c.body_follows << c.unread << c.reclaimed;
  }
}

}  // namespace
