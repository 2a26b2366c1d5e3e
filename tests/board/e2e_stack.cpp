// The board's thread stacks at run time: the image of tests/site/ is driven
// through its heavy paths (every page, the include pages nested to their
// bound, the CGIs, the diagnostic pages, Basic auth, discovery), then each
// thread's deepest use, from the board's stack report on standard error, is
// set beside the worst case that tools/stackcheck computes for the same
// image. A use beyond the computed worst case means the analysis misses a
// path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "board_process.h"
#include "discovery_client.h"
#include "helper_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kReport[] = "torva: board: heap ";

struct Figures {
  std::size_t size = 0;
  std::size_t use = 0;
};

// The last stack report on standard error: thread -> deepest use and size
// (of threads of the same name, the deepest).
std::map<std::string, Figures> LastReport(const std::string& errors) {
  std::map<std::string, Figures> out;
  const std::size_t at = errors.rfind(kReport);
  if (at == std::string::npos) return out;
  const std::string line = errors.substr(at, errors.find('\n', at) - at);
  std::istringstream words(line.substr(line.find("stack use/size:") + 15));
  std::string name, figures;
  while (words >> name >> figures) {
    Figures f;
    if (std::sscanf(figures.c_str(), "%zu/%zu", &f.use, &f.size) != 2) break;
    Figures& kept = out[name];
    kept.size = f.size;
    kept.use = std::max(kept.use, f.use);
  }
  return out;
}

// The tool's table for the image: thread -> size and computed worst case.
std::map<std::string, Figures> Computed() {
  const std::string table = TempPath("torva-stack-table");
  const std::string command = std::string(TORVA_STACKCHECK) + " --elf " + TORVA_BOARD_SITE_IMAGE +
                              " --build " + TORVA_BOARD_BUILD + " --table " + table + " >/dev/null";
  // Its status says whether each fits with the margin: that is the check's
  // business; here only the figures count.
  (void)std::system(command.c_str());
  std::map<std::string, Figures> out;
  std::ifstream in(table);
  std::string name;
  Figures f;
  while (in >> name >> f.size >> f.use) out[name] = f;
  unlink(table.c_str());
  return out;
}

TEST(BoardStack, DeepestUseStaysWithinTheComputedWorstCase) {
  const std::map<std::string, Figures> computed = Computed();
  ASSERT_FALSE(computed.empty()) << "no table from " << TORVA_STACKCHECK;

  const std::string nvram = TempPath("torva-board-stack");
  setenv("TORVA_CREDENTIALS", "user:secret", 1);
  const std::string udp_port = FreeUdpPort();
  BoardProcess board(TORVA_BOARD_SITE_IMAGE,
                     {"--nvram", nvram, "--http-port", "0", "--discovery-port", udp_port});
  unsetenv("TORVA_CREDENTIALS");
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  const int port = board.WaitHttpPort();
  ASSERT_GT(port, 0) << board.errors();

  const char* const gets[] = {
      "/",
      "/enlogo.gif",
      "/page.shtml",
      "/self.shtml",
      "/nest/0.shtml",
      "/nest/ping.shtml",
      "/page.asp",
      "/dir/",
      "/threads.cgi",
      "/timers.cgi",
      "/sockets.cgi",
      "/form.cgi?a=1&b=%41+c",
      "/wheel.cgi?state=1&ball=7&sys=2&play=1&loop=0&x=%01",
      "/missing.html",
  };
  for (const char* target : gets) {
    SCOPED_TRACE(target);
    const std::string reply = AskBoard(port, std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << reply << board.errors();
  }
  // Include pages nested to the bound, a CGI's error page and the active
  // page at the deepest level: the stack is the same at every depth.
  const std::string nested = AskBoard(port, "GET /nest/1.shtml HTTP/1.0\r\n\r\n");
  EXPECT_NE(nested.find("[7[8HTTP/1.0 404 Not Found\r\n"), std::string::npos) << nested;
  EXPECT_TRUE(nested.ends_with(", MAC 02:00:00:30:00:35; Dummy example: 01.01.2005, ; []\r\n"
                               "8]7]6]5]4]3]2]1]"))
      << nested;
  // Basic auth, right and wrong; a form sent by POST; HEAD; a request line
  // that is too long.
  EXPECT_EQ(
      AskBoard(port, "GET /cgi-bin/x HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n")
          .rfind("HTTP/1.0 404", 0),
      0u);
  EXPECT_EQ(
      AskBoard(port, "GET /cgi-bin/x HTTP/1.0\r\nAuthorization: Basic dXNlcjp3cm9uZw==\r\n\r\n")
          .rfind("HTTP/1.0 401", 0),
      0u);
  EXPECT_EQ(
      AskBoard(port,
               "POST /form.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 11\r\n\r\nname=a%20b&")
          .rfind("HTTP/1.0 200", 0),
      0u);
  EXPECT_EQ(AskBoard(port, "HEAD /page.shtml HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(
      AskBoard(port, "GET /" + std::string(300, 'a') + " HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 ", 0),
      0u);
  EXPECT_FALSE(board_test::DiscoveryClient(std::stoi(udp_port)).Query().empty()) << board.errors();

  // The board reports once a second, when some thread went deeper: the
  // figures are final once no report came for a few of those periods.
  std::size_t seen = board.errors().size();
  for (int quiet = 0; quiet < 3;) {
    // Reads standard error for a second (no such text ever comes).
    (void)board.WaitErrors("\x01", 1s);
    if (board.errors().size() == seen) {
      ++quiet;
    } else {
      quiet = 0;
      seen = board.errors().size();
    }
  }
  const std::map<std::string, Figures> measured = LastReport(board.errors());
  EXPECT_EQ(board.Stop(), 0);
  unlink(nvram.c_str());
  unlink((nvram + ".new").c_str());
  ASSERT_FALSE(measured.empty()) << board.errors();

  std::ostringstream table;
  table << "thread    size  computed  measured\n";
  for (const auto& [name, m] : measured) {
    const auto c = computed.find(name);
    table << name << std::string(name.size() < 8 ? 8 - name.size() : 0, ' ') << " " << m.size
          << "  " << (c == computed.end() ? 0 : c->second.use) << "  " << m.use << "\n";
    if (c == computed.end()) {
      ADD_FAILURE() << "the analysis knows no thread " << name;
      continue;
    }
    EXPECT_EQ(c->second.size, m.size) << name << ": the analysis assumes another stack size";
    EXPECT_GE(c->second.use, m.use) << name << ": deeper than computed, a path is missing";
  }
  std::ofstream(std::string(TORVA_BOARD_BUILD) + "/stack-e2e.txt") << table.str();
  std::printf("%s", table.str().c_str());
}

}  // namespace
