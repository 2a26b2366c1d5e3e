// Running a shell command from a test: its exit status and its standard
// output and error together.
#pragma once

#include <string>

struct CommandResult {
  int status;          // -1 when it could not run or was killed
  std::string output;  // standard output and error
};
CommandResult RunCommand(const std::string& command);
