// The hosted program's checks of the service threads (each connection
// logged, four held and a fifth refused), run against the board, and four
// clients served while a fifth is reset.
#include <fstream>
#include <iterator>

#include "board_process.h"

#define TorvaProcess BoardProcess
#define ServiceTest BoardServiceTest
#include "../app/e2e_service.cpp"
#undef TorvaProcess

namespace {

// Each of the four has sent part of its request, so every thread is busy
// reading: with reclaiming off a fifth is reset, and the four are then
// answered whole (the slow-client suite has the grace).
TEST_F(BoardServiceTest, FourServedWhileAFifthIsReset) {
  const int port = Start({"--idle-grace", "0"});
  ASSERT_GT(port, 0);
  int held[4];
  for (int i = 0; i < 4; ++i) {
    held[i] = ConnectUntilLogged(*torva_, port, "GET /index.html HTTP/1.0\r\n", "Connected", i + 1);
    ASSERT_GE(held[i], 0) << i << torva_->console();
  }
  const int fifth = ConnectLocal(port);
  if (fifth >= 0) {
    EXPECT_EQ(ReadAll(fifth, std::chrono::seconds(5)), "");
    close(fifth);
  }
  std::ifstream file(TORVA_SOURCE_DIR "/content/index.html", std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(body.empty());
  for (int fd : held) ASSERT_EQ(send(fd, "\r\n", 2, MSG_NOSIGNAL), 2);
  for (int fd : held) {
    const std::string reply = ReadAll(fd);
    close(fd);
    EXPECT_EQ(reply,
              "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  EXPECT_TRUE(torva_->WaitConsole("Disconnected\n", 4)) << torva_->console();
  EXPECT_EQ(CountOf(torva_->console(), "Connected"), 4) << torva_->console();
}

}  // namespace
