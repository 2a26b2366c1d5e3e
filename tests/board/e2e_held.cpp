// Clients that read their answer and keep their socket open: the board's
// closed connections must not pin lwIP's twelve pcbs, so a thirteenth client
// is answered at once (it used to wait for lwIP's FIN-WAIT-2 timeout, 20 s).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_process.h"
#include "support/built_in.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";

struct Reply {
  int fd = -1;
  std::string text;
};

// Asks for / and reads the answer up to the board's close, keeping the
// socket. A connection reset before any byte (no thread waited in accept
// yet) is made again until `limit` has passed.
Reply AskAndHold(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Reply reply;
    reply.fd = ConnectLocalWhenListening(port, left > 0ms ? left : 1ms);
    if (reply.fd >= 0 && send(reply.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0)
      reply.text = ReadAll(reply.fd, left > 0ms ? left : 1ms);
    if (!reply.text.empty() || Clock::now() >= deadline) return reply;
    if (reply.fd >= 0) close(reply.fd);
    usleep(20 * 1000);
  }
}

// Twelve held, as many as lwIP has pcbs; then newcomers one after another,
// each of which needs a held connection's pcb.
TEST(BoardHeldSocketsTest, TwelveHeldOpenLeaveRoomForTheNext) {
  const std::string nvram = TempPath("torva-board-held");
  BoardProcess board({"--nvram", nvram, "--http-port", "0", "--discovery-port", FreeUdpPort()});
  const int port = board.WaitHttpPort();
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  ASSERT_GT(port, 0);
  const std::string page = StartPageAnswer();

  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    const Reply reply = AskAndHold(port, 10s);
    held.push_back(reply.fd);
    ASSERT_EQ(reply.text, page) << "held client " << i;
  }
  for (int i = 0; i < 3; ++i) {
    const auto begin = Clock::now();
    const Reply reply = AskAndHold(port, 2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    if (reply.fd >= 0) close(reply.fd);
    EXPECT_EQ(reply.text, page) << "newcomer " << i << " after " << took.count() << " ms";
  }
  for (int fd : held) close(fd);
  EXPECT_EQ(board.errors().find("panic"), std::string::npos) << board.errors();
  EXPECT_EQ(board.Stop(), 0) << board.errors();
  unlink(nvram.c_str());
  unlink((nvram + ".new").c_str());
}

}  // namespace
