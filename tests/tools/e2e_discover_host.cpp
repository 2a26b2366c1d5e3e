// torva-discover against a firmware in host mode on this machine: the
// device's broadcasts stay on 127.255.255.255, so the tool talks there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string RunTool(const std::string& arguments, int* status) {
  FILE* pipe = popen((std::string(TORVA_DISCOVER_BINARY) + " " + arguments + " 2>&1").c_str(), "r");
  std::string out;
  char chunk[512];
  std::size_t n;
  while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int raw = pipe != nullptr ? pclose(pipe) : -1;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// A UDP port that was free a moment ago.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A listener beside the device on its discovery port, as the tool listens,
// to see the device's start-up announcement go by.
class StartUpAnnouncement {
 public:
  explicit StartUpAnnouncement(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~StartUpAnnouncement() { close(fd_); }
  [[nodiscard]] bool Wait() const {
    pollfd entry{fd_, POLLIN, 0};
    char datagram[64];
    while (poll(&entry, 1, 15000) > 0)
      if (recv(fd_, datagram, sizeof datagram, 0) >= 5 && datagram[4] == 1) return true;
    return false;
  }

 private:
  int fd_;
};

class HostDevice {
 public:
  explicit HostDevice(int port, std::vector<std::string> more = {})
      : port_(port), more_(std::move(more)) {
    image_ = ::testing::TempDir() + "discover_host_" + std::to_string(getpid()) + ".eeprom";
    console_ = image_ + ".console";
    std::remove(image_.c_str());
    Start();
  }
  ~HostDevice() {
    Stop();
    std::remove(image_.c_str());
    std::remove(console_.c_str());
  }
  // A new start on the same EEPROM image.
  void Restart() {
    Stop();
    Start();
  }
  std::string Image() const {
    std::ifstream in(image_, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  [[nodiscard]] bool WaitReady() {

    for (int i = 0; i < 100; ++i) {
      std::ifstream in(console_);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(" ready") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  void Start() {
    std::remove(console_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      freopen(console_.c_str(), "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::vector<std::string> args = {TORVA_BINARY, "--nvram", image_, "--http-port", "0",
                                       "--discovery-port", std::to_string(port_)};
      args.insert(args.end(), more_.begin(), more_.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(TORVA_BINARY, argv.data());
      _exit(127);
    }
  }
  void Stop() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port_;
  std::vector<std::string> more_;
  pid_t pid_ = -1;
  std::string image_, console_;
};

TEST(DiscoverHostMode, ScanAndSet) {
  const int port = FreeUdpPort();
  HostDevice device(port);
  ASSERT_TRUE(device.WaitReady());
  const std::string common = " --host --port " + std::to_string(port);
  int status = 0;
  // Fewer than asked for: the one found is listed, the shortfall said.
  std::string out = RunTool("scan --count 2 --timeout 1" + common, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("02:00:00:30:00:35"), std::string::npos) << out;
  EXPECT_NE(out.find("torva-discover: 1 of 2 devices answered within 1 s\n"), std::string::npos)
      << out;

  out = RunTool("scan --count 1" + common, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("02:00:00:30:00:35  192.168.192.35   255.255.255.0    0.0.0.0          "
                     "DHCP             torva"),
            std::string::npos)
      << out;

  out = RunTool("set 02:00:00:30:00:35 --static 192.168.192.60 --gateway 192.168.192.1 --name lab" +
                common,
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("192.168.192.35   255.255.255.0    192.168.192.1    192.168.192.60   lab"),
            std::string::npos)
      << "only the given fields changed\n"
      << out;

  out = RunTool("scan --json --count 1" + common, &status);
  EXPECT_NE(out.find("\"fixed_address\": \"192.168.192.60\""), std::string::npos) << out;

  // What the tool reported as stored is the device's after a restart.
  device.Restart();
  ASSERT_TRUE(device.WaitReady());
  out = RunTool("scan --count 1" + common, &status);
  EXPECT_NE(out.find("192.168.192.60   lab"), std::string::npos) << out;

  // Announcements carry 8 bytes of the name; the device keeps all 13.
  out = RunTool("set 02:00:00:30:00:35 --name laboratory-12" + common, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("scans will show \"laborato\""), std::string::npos) << out;
  EXPECT_NE(out.find("192.168.192.60   laborato\n"), std::string::npos) << out;
  EXPECT_NE(device.Image().find("laboratory-12"), std::string::npos) << "stored whole";
}

// --discovery-mask admits a sender with no address bit outside the mask
// (the options' documented examples); the tool sends from 127.0.0.1.
TEST(DiscoverHostMode, TheMaskAdmitsSendersWithNoBitOutsideIt) {
  const struct {
    const char* mask;
    bool admitted;
  } cases[] = {{"127.0.0.255", true}, {"255.255.255.255", true}, {"127.0.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const int port = FreeUdpPort();
    const StartUpAnnouncement announcement(port);
    HostDevice device(port, {"--discovery-mask", c.mask});
    // Sent to all whatever the mask: past before the tool listens.
    ASSERT_TRUE(announcement.Wait());
    int status = 0;
    const std::string out = RunTool(std::string("scan --count 1 --host --timeout ") +
                                        (c.admitted ? "10" : "1") + " --port " +
                                        std::to_string(port),
                                    &status);
    EXPECT_EQ(status, c.admitted ? 0 : 1) << out;
  }
}

}  // namespace
