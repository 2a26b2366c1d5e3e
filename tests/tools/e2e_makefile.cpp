// The Makefile: `make help` names every target, and the targets that build
// install their packages first (make -n prints the commands, runs none).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/command.h"

namespace {

using ShellRun = CommandResult;

ShellRun Shell(const std::string& command) { return RunCommand(command); }

// Run as the user runs it: under `make test` the suite inherits the outer
// make's level and flags, which would make this one print its directory.
const std::string kMake = std::string("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s "
                                      "--no-print-directory -C ") +
                          TORVA_SOURCE_DIR + " ";

bool HaveMake() { return Shell("command -v make").status == 0; }

TEST(Makefile, HelpNamesEveryTarget) {
  if (!HaveMake()) GTEST_SKIP() << "make is missing";
  const ShellRun help = Shell(kMake + "help");
  ASSERT_EQ(help.status, 0) << help.output;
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
      EXPECT_TRUE(std::regex_search(help.output, listed)) << name << " is not in:\n" << help.output;
    }
  }
  EXPECT_GT(targets, 0);
}

TEST(Makefile, BuildingTargetsInstallTheirPackagesFirst) {
  if (!HaveMake()) GTEST_SKIP() << "make is missing";
  for (const char* target : {"run", "run-demo", "run-board"}) {
    const ShellRun dry = Shell(kMake + "-n " + target);
    EXPECT_EQ(dry.output.rfind("scripts/install-packages ", 0), 0u) << target << ":\n"
                                                                    << dry.output;
  }
}

}  // namespace
