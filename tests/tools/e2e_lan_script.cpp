// scripts/lan's command line: what follows "pc COMMAND" reaches the command
// untouched, and a misplaced option is named in the error. The pass-through
// check builds a LAN with "exec": as root, or in a user namespace without.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct ShellRun {
  int status;
  std::string out;
};

ShellRun Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  ShellRun run{-1, {}};
  if (pipe == nullptr) return run;
  char chunk[512];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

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
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("<set><--dhcp><--prefix><x><--devices><3><--><--help>"), std::string::npos)
      << run.out;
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
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.arguments << "\n" << run.out;
  }
}

}  // namespace
