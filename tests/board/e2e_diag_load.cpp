// Pages fetched again and again by several clients at once. The diagnostic
// pages: each copy arrives whole with every stack guard intact, and the board
// still serves its start page whole afterwards, and no service thread came
// near the end of its stack. The threads page is the one whose stream buffer
// fills inside fprintf. The built-in images, whose bodies lwIP sends from the
// image itself: each copy whole, and the heap back as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "support/built_in.h"

namespace {

constexpr char kHtmlHead[] =
    "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\nConnection: "
    "close\r\n\r\n";
constexpr char kFoot[] = "</TABLE></BODY></HTML>";
constexpr int kStackMargin = 64;  // bytes of a service thread's stack never touched

TEST(BoardDiagLoadTest, DiagnosticPagesUnderSeveralClientsThenTheStartPage) {
  const std::string nvram = TempPath("torva-board-load");
  BoardProcess board({"--nvram", nvram, "--http-port", "0", "--discovery-port", FreeUdpPort()});
  const int port = board.WaitHttpPort();
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  ASSERT_GT(port, 0);

  constexpr int kClients = 3;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, port, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        const char* path = (round + c) % 2 == 0 ? "/threads.cgi" : "/sockets.cgi";
        const std::string page = AskBoard(port, std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        const bool whole = page.rfind(kHtmlHead, 0) == 0 && page.ends_with(kFoot) &&
                           page.find("<TD>Corr</TD>") == std::string::npos;
        if (!whole) failures[c].push_back(std::string(path) + ":\n" + page);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& list : failures) {
    EXPECT_TRUE(list.empty()) << list.size() << " bad pages, the first:\n" << list.front();
  }

  ASSERT_FALSE(BuiltInFile("index.html").empty());
  EXPECT_EQ(AskBoard(port, "GET / HTTP/1.0\r\n\r\n"), StartPageAnswer());
  EXPECT_TRUE(board.WaitConsole("Disconnected\n", kClients * kRounds + 1)) << board.console();
  EXPECT_EQ(board.errors().find("panic"), std::string::npos) << board.errors();
  EXPECT_EQ(board.Stop(), 0) << board.errors();

  // The port's reports of each thread's deepest stack use so far: the
  // service threads kept a margin (a socket write under the formatter that
  // ran lwIP's output path left about 24 of their 1024 bytes).
  static const std::regex service("httpd0 ([0-9]+)/([0-9]+)");
  int reports = 0;
  for (std::sregex_iterator it(board.errors().begin(), board.errors().end(), service), end;
       it != end; ++it, ++reports) {
    EXPECT_LE(std::stoi((*it)[1]) + kStackMargin, std::stoi((*it)[2])) << it->str();
  }
  EXPECT_GT(reports, 0) << board.errors();
  unlink(nvram.c_str());
  unlink((nvram + ".new").c_str());
}

// The free heap of the console's last "Connected" line; -1 when none.
long LastFreeHeap(const std::string& console) {
  static const std::regex connected("Connected, ([0-9]+) bytes free");
  long free = -1;
  for (std::sregex_iterator it(console.begin(), console.end(), connected), end; it != end; ++it)
    free = std::stol((*it)[1]);
  return free;
}

// Four clients at once take more of lwIP's references to the image (eight
// pbufs for every connection) than there are: the rest of a body goes as a
// copy, in its place in the stream. A write that fits lwIP's buffer is left
// to the close, one that does not is handed to the receive thread; both
// kinds arrive whole, and once the connections have ended every block they
// took is back.
TEST(BoardDiagLoadTest, BuiltInImagesToFourClientsAtOnceThenTheHeapAsBefore) {
  const std::string nvram = TempPath("torva-board-images");
  BoardProcess board({"--nvram", nvram, "--http-port", "0", "--discovery-port", FreeUdpPort()});
  const int port = board.WaitHttpPort();
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  ASSERT_GT(port, 0);
  ASSERT_EQ(AskBoard(port, "GET / HTTP/1.0\r\n\r\n"), StartPageAnswer());
  ASSERT_TRUE(board.WaitConsole("Disconnected\n", 1)) << board.console();
  const long before = LastFreeHeap(board.console());
  ASSERT_GT(before, 0) << board.console();

  constexpr int kClients = 4;
  constexpr int kRounds = 12;
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, port, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        const BuiltInEntry& entry = kBuiltInFiles[(round + c) % 2 == 0 ? 2 : 3];
        const std::string answer =
            AskBoard(port, std::string("GET ") + entry.target + " HTTP/1.0\r\n\r\n");
        if (answer != BuiltInAnswer(entry))
          failures[c].push_back(std::string(entry.target) + ": " + std::to_string(answer.size()) +
                                " bytes, head " + answer.substr(0, answer.find("\r\n\r\n")));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& list : failures) {
    EXPECT_TRUE(list.empty()) << list.size() << " bad answers, the first: " << list.front();
  }

  // A close that lingers gives its blocks back within its 3 s: until then a
  // new connection may find less free.
  int asked = 1 + kClients * kRounds;
  long after = -1;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(AskBoard(port, "GET / HTTP/1.0\r\n\r\n"), StartPageAnswer());
    ASSERT_TRUE(board.WaitConsole("Disconnected\n", ++asked)) << board.console();
    after = LastFreeHeap(board.console());
    if (after == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(after, before) << board.console();
  EXPECT_EQ(board.errors().find("panic"), std::string::npos) << board.errors();
  EXPECT_EQ(board.Stop(), 0) << board.errors();
  unlink(nvram.c_str());
  unlink((nvram + ".new").c_str());
}

}  // namespace
