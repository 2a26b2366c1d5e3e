// Start-up of the real program: the console transcript of each path, and
// the host name it starts with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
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

// Listens on a discovery port beside the device, as the PC tool does (the
// device's broadcasts reach every socket on the port).
class DiscoveryListener {
 public:
  DiscoveryListener() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DiscoveryListener() { close(fd_); }
  std::string port() const { return std::to_string(port_); }
  // The host name field of the next announcement (kind 1), up to its NUL;
  // "(none)" when none came in time.
  std::string AnnouncedName(int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 100) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      unsigned char data[128];
      const ssize_t n = recv(fd_, data, sizeof data, 0);
      if (n == 36 && data[4] == 1)
        return std::string(reinterpret_cast<const char*>(data + 28), 8).c_str();
    }
    return "(none)";
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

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
TEST(StartupHostName, StoredNameIsTakenFromAValidRecord) {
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
    DiscoveryListener listener;
    std::unique_ptr<TorvaProcess> torva;
  };
  // All at once: each announcement comes 0.5 to 2.5 s after its start.
  Run runs[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].record.empty()) WriteImage(runs[i].nvram, cases[i].record);
    runs[i].torva = std::make_unique<TorvaProcess>(std::vector<std::string>{
        "--nvram", runs[i].nvram, "--http-port", "0", "--discovery-port", runs[i].listener.port()});
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(runs[i].listener.AnnouncedName(), cases[i].name) << cases[i].what << "\n"
                                                               << runs[i].torva->errors();
    runs[i].torva.reset();
    unlink(runs[i].nvram.c_str());
  }
}

}  // namespace
