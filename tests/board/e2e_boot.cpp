// The board image under qemu (scripts/board run): the start-up transcript on
// standard output, the port's report of the heap and of every thread's
// deepest stack use, the EEPROM image, the settings and the clean end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "board_process.h"

namespace {

constexpr char kBanner[] = "\n\r\n\rTorvaOS 4.2.1 HTTP Daemon...";
constexpr char kReport[] = "torva: board: heap ";

struct ThreadUse {
  unsigned used;
  unsigned size;
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TORVA_CREDENTIALS"); }
  void TearDown() override {
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--nvram",          nvram_,       "--http-port", "0",
                                     "--discovery-port", FreeUdpPort()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string nvram_ = TempPath("torva-board");
};

// The port's report line (without its LF), once it is complete; "" when
// none came.
std::string Report(TorvaProcess& board) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string& errors = board.errors();
    const std::size_t at = errors.find(kReport);
    const std::size_t end = at == std::string::npos ? at : errors.find('\n', at);
    if (end != std::string::npos) return errors.substr(at, end - at);
    // Never found: only reads on meanwhile.
    (void)board.WaitErrors("\x01", std::chrono::milliseconds(100));
  }
  return "";
}

// "name used/size" of every thread in the report line, in list order.
std::vector<std::pair<std::string, ThreadUse>> Threads(const std::string& report) {
  static const std::regex entry(" ([a-z0-9]+) ([0-9]+)/([0-9]+)");
  std::vector<std::pair<std::string, ThreadUse>> threads;
  const std::string list = report.substr(report.find("stack use/size:"));
  for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
    threads.push_back({(*it)[1].str(),
                       {static_cast<unsigned>(std::stoul((*it)[2].str())),
                        static_cast<unsigned>(std::stoul((*it)[3].str()))}});
  return threads;
}

TEST_F(BoardTest, BootsToReadyWithNominalStacksAndCreatesABlankImage) {
  BoardProcess board(Args());
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  const std::string report = Report(board);
  ASSERT_FALSE(report.empty()) << board.errors();

  // Standard output is the console alone, a CR after every LF.
  const std::string& console = board.console();
  EXPECT_EQ(console.rfind(kBanner, 0), 0u) << console;
  EXPECT_NE(console.find("Configure eth0..."), std::string::npos) << console;
  for (std::size_t at = console.find('\n'); at != std::string::npos;
       at = console.find('\n', at + 1))
    ASSERT_EQ(console.substr(at, 2), "\n\r") << "at " << at << " of " << console;

  const unsigned long heap = std::stoul(report.substr(sizeof kReport - 1));
  const unsigned long heap_free = std::stoul(report.substr(report.find("bytes, ") + 7));
  // The heap is all the device's RAM the image leaves, most of it.
  EXPECT_GT(heap, TORVA_BOARD_RAM / 2u);
  EXPECT_LT(heap, TORVA_BOARD_RAM);
  EXPECT_LT(heap_free, heap);

  // The threads of start-up, on stacks of exactly the nominal sizes, each
  // used somewhat and none beyond its size.
  const std::map<std::string, unsigned> nominal = {
      {"idle", 512}, {"main", 1024}, {"udisc", 512}, {"httpd0", 1024}};
  std::map<std::string, int> seen;
  for (const auto& [name, use] : Threads(report)) {
    ++seen[name];
    if (nominal.count(name) != 0) {
      EXPECT_EQ(use.size, nominal.at(name)) << name;
    }
    EXPECT_GT(use.used, 0u) << name;
    EXPECT_LT(use.used, use.size) << name;
  }
  EXPECT_EQ(seen["idle"], 1);
  EXPECT_EQ(seen["main"], 1);
  EXPECT_EQ(seen["udisc"], 1);
  EXPECT_EQ(seen["httpd0"], 4);

  // A missing EEPROM image is created blank, as the hosted port does; the
  // DHCP lease then stores the network record (64 to 95), and the start-up
  // the seed of the TCP sequence numbers' key (480 to 495), alone.
  std::ifstream image(nvram_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)),
                          std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(bytes.substr(0, 64), std::string(64, '\xFF'));
  EXPECT_EQ(bytes.substr(64, 6), std::string("\x20"
                                             "eth0\0",
                                             6));
  EXPECT_EQ(bytes.substr(96, 480 - 96), std::string(480 - 96, '\xFF'));
  EXPECT_NE(bytes.substr(480, 16), std::string(16, '\xFF'));
  EXPECT_EQ(bytes.substr(496), std::string(512 - 496, '\xFF'));

  // SIGTERM ends qemu and the script cleanly.
  EXPECT_EQ(board.Stop(), 0);
}

TEST_F(BoardTest, CredentialsReachTheBoardWithoutBeingPrinted) {
  setenv("TORVA_CREDENTIALS", "admin:s3cret-word", 1);
  BoardProcess board(Args());
  ASSERT_TRUE(board.booted()) << board.console() << board.errors();
  ASSERT_FALSE(Report(board).empty()) << board.errors();
  // The board read them: it does not warn that the directory admits nobody.
  EXPECT_EQ(board.errors().find("admits nobody"), std::string::npos) << board.errors();
  EXPECT_EQ(board.console().find("s3cret"), std::string::npos);
  EXPECT_EQ(board.errors().find("s3cret"), std::string::npos);
  EXPECT_EQ(board.Stop(), 0);
}

TEST_F(BoardTest, BadOptionsExitWithStatus2NamingThem) {
  const std::string missing = TempPath("torva-board-none");
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--bogus"}, "'--bogus'"},
      {{"--discovery-mask", "255.255.0"}, "'--discovery-mask'"},
      {{"--discovery-mask", "1.2.3.256"}, "'--discovery-mask'"},
      {{"--http-port", "70000"}, "'70000'"},
      // Where qemu hands the device's discovery replies.
      {{"--discovery-port", "9806"}, "'--discovery-port': 9806"},
      {{"--credentials-file", missing}, "'--credentials-file'"},
      {{"--nvram"}, "'--nvram'"},
      {{"--request-timeout", "ten"}, "'--request-timeout'"},
      // After the helper's own --board.
      {{"--board", "pdp11"}, "'pdp11'"},
  };
  for (const auto& c : cases) {
    BoardProcess board(c.args);
    EXPECT_EQ(board.WaitExit(std::chrono::seconds(15)), 2) << c.named;
    EXPECT_NE(board.errors().find(c.named), std::string::npos) << board.errors();
  }
}

}  // namespace
