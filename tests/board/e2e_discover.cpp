// build/torva-discover against the board under qemu's user network, in the
// form it takes for a hosted firmware (scan --host --port N): a scan, a set
// request, and a reboot onto the fixed address it stored. The tool listens on
// 127.0.0.1:9806, where qemu hands every board's replies and which the other
// board tests' client holds for itself, so this runs alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board_process.h"
#include "helper_process.h"
#include "support/command.h"

namespace {

using namespace std::chrono_literals;

// The tool's standard output and error together. While another program
// (a board test of another build, say) holds 127.0.0.1:9806 the tool cannot
// hear the board and says so: it is run again once that is over.
std::string RunTool(const std::string& arguments, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const CommandResult run = RunCommand(std::string(TORVA_DISCOVER_BINARY) + " " + arguments);
    *status = run.status;
    if (run.output.find("held by another program") == std::string::npos ||
        std::chrono::steady_clock::now() >= deadline)
      return run.output;
    std::this_thread::sleep_for(200ms);
  }
}

class BoardDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TORVA_CREDENTIALS"); }
  void TearDown() override {
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  std::string nvram_ = TempPath("torva-board-discover");
  std::string port_ = FreeUdpPort();
  std::vector<std::string> args_ = {"--nvram",          nvram_, "--http-port", "0",
                                    "--discovery-port", port_};
  // The board's pace under emulation; --count ends a scan at the answer.
  std::string common_ = " --timeout 20 --host --port " + port_;
};

TEST_F(BoardDiscoverTest, ScanSetAndRebootOntoTheFixedAddress) {
  int status = 0;
  {
    BoardProcess board(args_);
    ASSERT_TRUE(board.WaitConsole("10.0.2.15 ready\n\r", 1, 90s))
        << board.console() << board.errors();
    std::string out = RunTool("scan --count 1" + common_, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("02:00:00:30:00:35  10.0.2.15        255.255.255.0    10.0.2.2         "
                       "DHCP             torva\n"),
              std::string::npos)
        << out;
    out = RunTool("set 02:00:00:30:00:35 --static 10.0.2.99" + common_, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("10.0.2.15        255.255.255.0    10.0.2.2         10.0.2.99"),
              std::string::npos)
        << out;
    EXPECT_EQ(board.Stop(), 0);
  }
  // scripts/board forwards to the stored fixed address.
  BoardProcess board(args_);
  ASSERT_TRUE(board.WaitConsole("10.0.2.99 ready\n\r", 1, 90s))
      << board.console() << board.errors();
  const std::string out = RunTool("scan --count 1 --json" + common_, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"ip\": \"10.0.2.99\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"fixed_address\": \"10.0.2.99\""), std::string::npos) << out;
  EXPECT_EQ(board.Stop(), 0);
}

}  // namespace
