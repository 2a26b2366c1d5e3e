// Start-up of the real program: the console transcript of each path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "helper_process.h"

namespace {

// The console device puts a CR after every LF.
std::string OnConsole(const std::string& text) {
  std::string console;
  for (char c : text) {
    console += c;
    if (c == '\n') console += '\r';
  }
  return console;
}

constexpr char kBanner[] = "\n\nTorvaOS 4.2.1 HTTP Daemon...";

class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override { unlink(nvram_.c_str()); }
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--nvram",          nvram_,       "--http-port", "0",
                                     "--discovery-port", FreeUdpPort()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string nvram_ = TempPath("torva-startup");
};

TEST_F(StartupTest, FallbackOnBlankImageThenStoredRecord) {
  {
    TorvaProcess torva(Args());
    ASSERT_TRUE(torva.WaitConsole("ready\n")) << torva.console() << torva.errors();
    EXPECT_EQ(torva.console(),
              OnConsole(std::string(kBanner) +
                        "Configure eth0...initial boot...No DHCP...hard coded gate...OK\n"
                        "192.168.192.35 ready\n"));
    EXPECT_EQ(torva.Stop(), 0);
  }
  // The fallback set-up stored the record: the next start takes it.
  TorvaProcess torva(Args());
  ASSERT_TRUE(torva.WaitConsole("ready\n")) << torva.console() << torva.errors();
  EXPECT_EQ(torva.console(),
            OnConsole(std::string(kBanner) + "Configure eth0...OK\n192.168.192.35 ready\n"));
}

TEST_F(StartupTest, MissingEthernetDeviceStillStartsEverything) {
  TorvaProcess torva(Args({"--ifname", "torva-none0"}));
  const int port = torva.WaitHttpPort();
  ASSERT_TRUE(torva.WaitConsole("ready\n")) << torva.console() << torva.errors();
  EXPECT_EQ(torva.console(),
            OnConsole(std::string(kBanner) +
                      "Registering device failed\n"
                      "Configure eth0...initial boot...No DHCP...failed\n0.0.0.0 ready\n"));
  // The service threads run all the same.
  ASSERT_GT(port, 0) << torva.errors();
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  EXPECT_TRUE(torva.WaitConsole("] Disconnected\n")) << torva.console();
}

}  // namespace
