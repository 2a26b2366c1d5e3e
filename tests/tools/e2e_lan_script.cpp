// scripts/lan's command line: what follows "pc COMMAND" reaches the command
// untouched, and a misplaced option is named in the error. The pass-through
// check builds a LAN with "exec": as root, or in a user namespace without.
// The LAN's life as a user meets it: up installs its packages and undoes a
// failed start, stop ends a device however it began, one DHCP server takes
// the other's place, and exec without root does not wait for DHCP. Those
// need root (or, for exec, a user namespace) and skip without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/command.h"

namespace {

using ShellRun = CommandResult;

ShellRun Shell(const std::string& command) { return RunCommand(command); }

const std::string kLan = std::string(TORVA_SOURCE_DIR) + "/scripts/lan";

TEST(LanScript, PcPassesEveryArgumentToTheCommand) {
  if (geteuid() != 0 && Shell("unshare --user --map-root-user --net true").status != 0)
    GTEST_SKIP() << "needs root or unprivileged user namespaces";
  const std::string prefix = "tvpass" + std::to_string(getpid());
  // Inside exec, lan's own options may still stand before pc's command;
  // nothing after the command is taken, not even lan's option names.
  const ShellRun run =
      Shell(kLan + " exec --prefix " + prefix + " -- " + kLan + " pc --prefix " + prefix +
            " env TORVA_MARK=1 printf '<%s>' set --dhcp --prefix x" + " --devices 3 -- --help");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("<set><--dhcp><--prefix><x><--devices><3><--><--help>"),
            std::string::npos)
      << run.output;
}

TEST(LanScript, MisplacedOptionsAreNamed) {
  // All refused before anything is made, so no root is needed.
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"--bogus up", "unknown option '--bogus' (before the command)"},
      {"up --bogus", "unknown option '--bogus' for 'up'"},
      {"pc --dhcp curl", "--dhcp belongs to 'up' and 'exec', not to 'pc'"},
      {"--prefix", "--prefix needs a name"},
      {"--prefix 9x up", "bad --prefix '9x'"},
      {"up --devices 0", "bad --devices '0'"},
      {"pc", "pc needs a command"},
      {"run one", "run needs a device number"},
      {"status extra", "unexpected argument 'extra' for 'status'"},
      {"frob", "unknown command 'frob'"},
  };
  for (const Case& c : cases) {
    const ShellRun run = Shell(kLan + " " + c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Running, a zombie not counted (a start's firmware is nobody's child here).
bool Running(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const std::size_t end = stat.rfind(") ");
  return end != std::string::npos && stat[end + 2] != 'Z';
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A LAN of this test's own, by name and state folder; down when it goes.
class LanScriptAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces";
    prefix_ = "tvs" + std::to_string(getpid());
    state_ = "/tmp/torva-lan-" + prefix_;
  }
  void TearDown() override {
    if (!prefix_.empty()) Lan("down");
  }
  // scripts/lan ARGUMENTS for this LAN; `environment` goes before it.
  ShellRun Lan(const std::string& arguments, const std::string& environment = "") const {
    return Shell(environment + " TORVA_LAN_STATE=" + state_ + " TORVA=" + TORVA_BINARY + " " +
                 kLan + " --prefix " + prefix_ + " " + arguments);
  }
  bool NamespacesLeft() const {
    return Shell("ip netns list | grep -q '^" + prefix_ + "-'").status == 0;
  }
  std::string prefix_, state_;
};

TEST_F(LanScriptAsRoot, UpInstallsItsPackagesAndAFailedUpLeavesNothing) {
  // A machine without the packages, as dpkg sees it, whose dnsmasq then
  // cannot start: up asks apt for the lan group, fails, and takes its
  // bridge and namespaces away again, so that the next up starts afresh.
  char dir[] = "/tmp/torva-lan-fake.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fake = dir;
  const auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(fake + "/" + name) << "#!/bin/sh\n" << body << "\n";
    chmod((fake + "/" + name).c_str(), 0755);
  };
  script("dpkg-query", "exit 0");
  script("apt-get", "echo \"$*\" >>" + fake + "/apt.log");
  script("dnsmasq", "echo 'dnsmasq: cannot bind' >&2; exit 3");

  const ShellRun failed = Lan("up --dhcp", "PATH=" + fake + ":$PATH");
  EXPECT_NE(failed.status, 0) << failed.output;
  const std::string apt = ReadFile(fake + "/apt.log");
  EXPECT_NE(apt.find("install"), std::string::npos) << apt;
  EXPECT_NE(apt.find(" iproute2"), std::string::npos) << apt;
  EXPECT_NE(apt.find(" dnsmasq-base"), std::string::npos) << apt;
  EXPECT_FALSE(NamespacesLeft()) << failed.output;
  EXPECT_NE(access(state_.c_str(), F_OK), 0) << state_ << " is left";

  const ShellRun again = Lan("up --dhcp");
  EXPECT_EQ(again.status, 0) << again.output;
  Shell("rm -rf " + fake);
}

TEST_F(LanScriptAsRoot, StopEndsADeviceHoweverItWasStarted) {
  const ShellRun up = Lan("up --devices 2");
  ASSERT_EQ(up.status, 0) << up.output;
  // No DHCP server: the firmware is told not to wait for one.
  const std::string console = state_ + "/run.console";
  const pid_t run = fork();
  if (run == 0) {
    const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("TORVA_LAN_STATE", state_.c_str(), 1);
    setenv("TORVA", TORVA_BINARY, 1);
    execl(kLan.c_str(), kLan.c_str(), "run", "1", "--prefix", prefix_.c_str(), "--",
          "--dhcp-timeout", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  const ShellRun start = Lan("start 2 -- --dhcp-timeout 0");
  ASSERT_EQ(start.status, 0) << start.output;
  ASSERT_TRUE(Eventually([&] { return ReadFile(console).find(" ready") != std::string::npos; },
                         std::chrono::seconds(20)))
      << ReadFile(console);
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(state_ + "/d2.log").find(" ready") != std::string::npos; },
                 std::chrono::seconds(20)))
      << ReadFile(state_ + "/d2.log");
  const std::string started = ReadFile(state_ + "/d2.pid");

  const ShellRun stop1 = Lan("stop 1");
  EXPECT_EQ(stop1.status, 0) << stop1.output;
  int status;
  EXPECT_EQ(waitpid(run, &status, WNOHANG), run) << "run 1 still runs after stop 1";
  const ShellRun stop2 = Lan("stop 2");
  EXPECT_EQ(stop2.status, 0) << stop2.output;
  EXPECT_FALSE(Running(started.substr(0, started.find('\n')))) << "start 2 still runs after stop 2";
  const ShellRun again = Lan("stop 1");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("device 1 is not running"), std::string::npos) << again.output;
  if (waitpid(run, &status, WNOHANG) == 0) {
    kill(run, SIGKILL);
    waitpid(run, &status, 0);
  }
}

TEST_F(LanScriptAsRoot, OneDhcpServerTakesTheOthersPlace) {
  const ShellRun up = Lan("up --dhcp");
  ASSERT_EQ(up.status, 0) << up.output;
  const std::string dnsmasq = ReadFile(state_ + "/dnsmasq.pid");
  ASSERT_FALSE(dnsmasq.empty());
  const ShellRun kea = Lan("dhcp start kea");
  ASSERT_EQ(kea.status, 0) << kea.output;
  EXPECT_NE(kea.output.find("dnsmasq stopped; kea takes its place"), std::string::npos)
      << kea.output;
  EXPECT_FALSE(Running(dnsmasq.substr(0, dnsmasq.find('\n'))));
  EXPECT_NE(access((state_ + "/dnsmasq.pid").c_str(), F_OK), 0);
  const std::string kea_pid = ReadFile(state_ + "/kea.pid");
  EXPECT_TRUE(Running(kea_pid.substr(0, kea_pid.find('\n'))));
  // The same kind again: nothing to do.
  const ShellRun twice = Lan("dhcp start kea");
  EXPECT_EQ(twice.status, 0) << twice.output;
  EXPECT_NE(twice.output.find("kea runs already"), std::string::npos) << twice.output;
}

TEST(LanScript, WithoutRootExecSaysAtOnceThatThereIsNoDhcp) {
  // As root the script is run as nobody, which takes the user-namespace path.
  const std::string as_user =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  if (Shell(as_user + "unshare --user --map-root-user --net true").status != 0 ||
      Shell(as_user + "test -x " + std::string(TORVA_BINARY)).status != 0)
    GTEST_SKIP() << "needs unprivileged user namespaces, and the firmware reachable without root";
  const std::string prefix = "tvu" + std::to_string(getpid());
  const std::string lan =
      as_user + "env TORVA=" + TORVA_BINARY + " " + kLan + " exec --prefix " + prefix;

  const ShellRun dhcp = Shell(lan + " --dhcp -- true");
  EXPECT_EQ(dhcp.status, 1) << dhcp.output;
  EXPECT_NE(dhcp.output.find("DHCP needs root"), std::string::npos) << dhcp.output;

  // A blank device comes up on its fallback address well within the 60 s
  // DHCP wait it would otherwise sit out.
  const ShellRun run = Shell(
      lan + " -- sh -c '" + kLan +
      " start 1 && for i in $(seq 300); do grep -q \" ready\" \"$TORVA_LAN_STATE/d1.log\" && break;"
      " sleep 0.1; done; cat \"$TORVA_LAN_STATE/d1.log\"'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("without a lease (--dhcp-timeout 0)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("No DHCP"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" ready"), std::string::npos) << run.output;
}

}  // namespace
