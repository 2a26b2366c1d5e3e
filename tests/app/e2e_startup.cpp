// Start-up of the running firmware on every port: the console transcript of
// each path, and the host name it starts with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "helper_firmware.h"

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

class StartupTest : public FirmwareTest {
 protected:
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
  std::string nvram_ = TempPath("torva-startup");
};

// With no DHCP server on the network (the hosted program in host mode never
// has one).
TEST_P(StartupTest, FallbackOnBlankImageThenStoredRecord) {
  {
    auto torva = Start(Args({"--dhcp-timeout", "1000"}), {.alone = true});
    ASSERT_TRUE(torva->WaitConsole("ready\n")) << torva->console() << torva->errors();
    EXPECT_EQ(torva->console(),
              OnConsole(std::string(kBanner) +
                        "Configure eth0...initial boot...No DHCP...hard coded gate...OK\n"
                        "192.168.192.35 ready\n"));
    EXPECT_EQ(torva->Stop(), 0);
  }
  // The fallback set-up stored the record: the next start takes it.
  auto torva = Start(Args({"--dhcp-timeout", "1000"}), {.alone = true});
  ASSERT_TRUE(torva->WaitConsole("ready\n")) << torva->console() << torva->errors();
  EXPECT_EQ(torva->console(),
            OnConsole(std::string(kBanner) + "Configure eth0...OK\n192.168.192.35 ready\n"));
}

TEST_P(StartupTest, MissingEthernetDeviceStillStartsEverything) {
  TORVA_HOSTED_ONLY(
      "LAN mode names a Linux interface (--ifname); the board's controller is built in");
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

// An OS record: size byte, tag, host name (NUL-filled to 16 bytes).
std::string OsRecord(char size, const char* tag, const char* name) {
  std::string record = std::string(1, size) + tag + name;
  record.resize(19, '\0');
  return record;
}

// An EEPROM image, blank but for the first bytes (the OS record at 0).
void WriteImage(const std::string& path, const std::string& head) {
  std::string image(512, '\xff');
  image.replace(0, head.size(), head);
  std::ofstream(path, std::ios::binary) << image;
}

// A host name stored in a valid OS record (a discovery set request saves it
// so) is the device's from the next start on; anything else leaves "torva".
TEST_P(StartupTest, StoredNameIsTakenFromAValidRecord) {
  struct Case {
    const char* what;
    std::string record;  // empty: no image at all
    const char* name;
  };
  const Case cases[] = {
      {"no image", "", "torva"},
      {"valid record", OsRecord(19, "OS", "bench7"), "bench7"},
      {"valid record, empty name", OsRecord(19, "OS", ""), "torva"},
      {"wrong size", OsRecord(18, "OS", "other"), "torva"},
      {"wrong tag", OsRecord(19, "XS", "other"), "torva"},
  };
  struct Run {
    std::string nvram = TempPath("torva-hostname");
    std::string discovery_port;
    std::unique_ptr<TorvaProcess> torva;
  };
  Announcements announcements(port());
  // All at once: each announcement comes 0.5 to 2.5 s after its start (on
  // the board, after its boot).
  Run runs[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].record.empty()) WriteImage(runs[i].nvram, cases[i].record);
    runs[i].discovery_port = announcements.NewPort();
    runs[i].torva = Start(
        {"--nvram", runs[i].nvram, "--http-port", "0", "--discovery-port", runs[i].discovery_port});
  }
  const auto limit = OnBoard() ? std::chrono::seconds(60) : std::chrono::seconds(10);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(announcements.NameFrom(runs[i].discovery_port, limit), cases[i].name)
        << cases[i].what << "\n"
        << runs[i].torva->errors();
    runs[i].torva.reset();
    unlink(runs[i].nvram.c_str());
    unlink((runs[i].nvram + ".new").c_str());
  }
}

TORVA_E2E_PORTS(StartupTest);

}  // namespace
