// The hosted program's checks of the application's pages (built-in files,
// the threads and timers pages, the wheel with its parameters, the form
// echo), run against the board; the sockets page as the board shows it,
// where clients come through qemu's network.
#include <regex>

#include "board_process.h"

#define TorvaProcess BoardProcess
#define PagesTest BoardPagesTest
// Hosted, the client's own address and port are on the page; through qemu
// the device sees its gateway's. The board's version follows.
#define SocketsPageShowsListenersAndTheRequest DISABLED_HostedSocketsPage
#include "../app/e2e_pages.cpp"
#undef TorvaProcess
#undef SocketsPageShowsListenersAndTheRequest

namespace {

TEST_F(BoardPagesTest, SocketsPageShowsListenersAndTheRequest) {
  constexpr char kIdle[] = "<TD>0.0.0.0:80</TD><TD>0.0.0.0:0</TD><TD>LISTEN</TD>";
  const std::regex request(
      "<TD>TCP</TD><TD>10\\.0\\.2\\.15:80</TD><TD>10\\.0\\.2\\.2:[0-9]+</TD><TD><FONT "
      "COLOR=#CC0000>ESTABL</FONT></TD>");
  // A thread that served the last client may not be back in its accept yet.
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    page = AskBoard(port_, "GET /sockets.cgi HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")));
  } while (CountOf(page, kIdle) != 3 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(page.rfind(kHtmlHead, 0), 0u) << page;
  EXPECT_EQ(CountOf(page, kIdle), 3) << page;
  EXPECT_TRUE(std::regex_search(page, request)) << page;
  EXPECT_TRUE(page.ends_with("</TABLE></BODY></HTML>"));
}

}  // namespace
