// The Makefile: `make help` names every target, and the targets that build
// install their packages first (make -n prints the commands, runs none).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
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

const std::string kMake = std::string("make -s -C ") + TORVA_SOURCE_DIR + " ";

bool HaveMake() { return Shell("command -v make").status == 0; }

TEST(Makefile, HelpNamesEveryTarget) {
  if (!HaveMake()) GTEST_SKIP() << "make is missing";
  const ShellRun help = Shell(kMake + "help");
  ASSERT_EQ(help.status, 0) << help.out;
  // The targets are the .PHONY ones: a rule for a file is no command.
  std::ifstream makefile(std::string(TORVA_SOURCE_DIR) + "/Makefile");
  std::string line;
  int targets = 0;
  while (std::getline(makefile, line)) {
    if (line.rfind(".PHONY:", 0) != 0) continue;
    std::istringstream names(line.substr(7));
    std::string name;
    while (names >> name) {
      ++targets;
      const std::regex listed("(^|\n)make (\\[" + name + "\\]|" + name + ") ");
      EXPECT_TRUE(std::regex_search(help.out, listed)) << name << " is not in:\n" << help.out;
    }
  }
  EXPECT_GT(targets, 0);
}

TEST(Makefile, BuildingTargetsInstallTheirPackagesFirst) {
  if (!HaveMake()) GTEST_SKIP() << "make is missing";
  for (const char* target : {"run", "run-demo", "run-board"}) {
    const ShellRun dry = Shell(kMake + "-n " + target);
    EXPECT_EQ(dry.out.rfind("scripts/install-packages ", 0), 0u) << target << ":\n" << dry.out;
  }
}

}  // namespace
