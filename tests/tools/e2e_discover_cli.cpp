// torva-discover as a user runs it: bad input is refused with status 2 and
// nothing is sent; a scan with nobody there says so and fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/command.h"
#include "torva/version.h"

namespace {

using ToolRun = CommandResult;

// Runs the built command-line tool as a child process and checks its exit status and printed text.
// Each network test opens a loopback UDP socket first and passes that socket's port to the tool
// through `--port` and `--address`, so queries land in a socket the test can inspect. The socket
// never replies, which makes every scan or set that gets past argument parsing run out its short
// timeout.
ToolRun RunTool(const std::string& arguments) {
  return RunCommand(std::string(TORVA_DISCOVER_BINARY) + " " + arguments);
}

// A socket on a free loopback port standing in for a device.
class FakeDevice {
 public:
  FakeDevice() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Shared with the tool, which listens on the same port for replies.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeDevice() { close(fd_); }
  int port() const { return port_; }
  // A zero timeout makes this a snapshot, and nothing is read: a datagram stays queued, so once
  // true it remains true for this object.
  bool Received() {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DiscoverCli, BadInputExitsTwoAndSendsNothing) {
  FakeDevice device;
  const std::string to =
      " --address 127.0.0.1 --port " + std::to_string(device.port()) + " --timeout 0.2";
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"set 02:00:00:30:00:3Z --ip 10.0.0.9", "malformed MAC address"},
      {"set 02:00:00:30:00:35 --ip 10.0.0.256", "malformed address \"10.0.0.256\""},
      {"set 02:00:00:30:00:35 --mask 255.255.255", "malformed address"},
      {"set 02:00:00:30:00:35 --name seventeen-bytes-x", "longer than 16 bytes"},
      {"set 02:00:00:30:00:35 --static 10.0.0.9 --dhcp", "exclude each other"},
      {"set 02:00:00:30:00:35", "set has nothing to change"},
      {"scan --ip 10.0.0.9", "belongs to the set command"},
      {"scan --timeout 0", "bad timeout"},
      {"scan --frobnicate", "unknown option"},
      {"scan --address 1.2.3", "malformed address"},
      {"reboot", "unknown command"},
      {"", "no command given"},
  };
  for (const Case& c : cases) {
    // The shared options go last, so the faulty argument is met first: `scan --timeout 0` is
    // refused before the later `--timeout 0.2` is parsed. With empty arguments the first word
    // becomes `--address`, which starts with a dash and so counts as no command.
    const ToolRun run = RunTool(std::string(c.arguments) + to);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
  }
  // One check after the loop covers all cases, because a datagram sent by any of them would still
  // be queued.
  EXPECT_FALSE(device.Received()) << "bad input must send nothing";
}

TEST(DiscoverCli, NobodyAnswering) {
  FakeDevice device;
  const std::string to =
      " --address 127.0.0.1 --port " + std::to_string(device.port()) + " --timeout 0.3";
  ToolRun run = RunTool("scan" + to);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("No device answered"), std::string::npos) << run.output;
  EXPECT_TRUE(device.Received()) << "the query went out";
  run = RunTool("scan --json" + to);
  EXPECT_EQ(run.status, 1);
  // Exact comparison: with `--json` an empty result prints just the empty array, without the "No
  // device answered" sentence.
  EXPECT_EQ(run.output, "[]\n");
  // Set looks for the device before it changes anything, so it ends at that lookup and no set
  // request is built.
  run = RunTool("set 02:00:00:30:00:35 --dhcp" + to);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("no device 02:00:00:30:00:35 answered"), std::string::npos)
      << run.output;
}

TEST(DiscoverCli, HelpAndVersionWinOverTheRest) {
  const std::string version = std::string("torva-discover ") + torva::kVersion + "\n";
  struct Case {
    const char* arguments;
    bool help;
  } cases[] = {
      {"--help", true},
      {"-h", true},
      {"set 02:00:00:30:00:35 --help", true},
      {"scan --frobnicate --help", true},
      {"--version", false},
      {"scan --version", false},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.output;
    if (c.help) {
      // `rfind` with position 0 matches only at the very start; a usage error prints its message
      // before the same text and would fail here.
      EXPECT_EQ(run.output.rfind("usage:\n", 0), 0u) << c.arguments << "\n" << run.output;
      EXPECT_NE(run.output.find("--port N"), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.output, version) << c.arguments;
    }
  }
}

}  // namespace
