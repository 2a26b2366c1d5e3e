// torva-discover against a firmware in host mode on this machine: the
// device's broadcasts stay on 127.255.255.255, so the tool talks there.
#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace {

std::string RunTool(const std::string& arguments, int* status) {
  FILE* pipe = popen((std::string(TORVA_DISCOVER_BINARY) + " " + arguments + " 2>&1").c_str(), "r");
  std::string out;
  char chunk[512];
  std::size_t n;
  while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // When popen failed, raw is -1; WIFEXITED is false for that value, so the caller sees -1 and not
  // an exit code.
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
  // Closing gives the port back so that the firmware can bind it.
  close(fd);
  return ntohs(address.sin_port);
}

// Owns one firmware process and its two files. The EEPROM image lasts across Restart, while the
// console file is made anew by every Start; the process id in the names keeps parallel test runs
// apart.
class HostDevice {
 public:
  explicit HostDevice(int port) : port_(port) {
    image_ = ::testing::TempDir() + "discover_host_" + std::to_string(getpid()) + ".eeprom";
    console_ = image_ + ".console";
    // An image left by an earlier run would bring its stored settings along, and the first scan
    // expects the defaults.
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
    // Stop waits for the old process to end, so two firmwares do not share the image and the port.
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

    // At most 100 looks 50 ms apart, about 5 seconds, before giving up.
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
    // Removed before the fork: otherwise WaitReady could find the previous run's " ready" and
    // return before the new process is up.
    std::remove(console_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      freopen(console_.c_str(), "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl(TORVA_BINARY, TORVA_BINARY, "--nvram", image_.c_str(), "--http-port", "0",
            "--discovery-port", std::to_string(port_).c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the test program's exit
      // handlers or flushing its copied buffers in the child.
      _exit(127);
    }
  }
  void Stop() {
    kill(pid_, SIGTERM);
    // Reaps the child, and returns only when it has really gone.
    waitpid(pid_, nullptr, 0);
  }
  int port_;
  pid_t pid_ = -1;
  std::string image_, console_;
};

TEST(DiscoverHostMode, ScanAndSet) {
  const int port = FreeUdpPort();
  HostDevice device(port);
  ASSERT_TRUE(device.WaitReady());
  const std::string common = " --host --port " + std::to_string(port);
  int status = 0;
  std::string out = RunTool("scan --count 1" + common, &status);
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
  // The newline right after "laborato" proves that no ninth character is shown.
  EXPECT_NE(out.find("192.168.192.60   laborato\n"), std::string::npos) << out;
  // Read from the image file, since an announcement cannot show the characters past the eighth.
  EXPECT_NE(device.Image().find("laboratory-12"), std::string::npos) << "stored whole";
}

}  // namespace
