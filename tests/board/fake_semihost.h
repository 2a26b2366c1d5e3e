// A host stand-in for the board's semihosting calls, so the board's units
// that only use semihosting (EEPROM image, settings, address texts) run in
// host tests: files are host files, and the command line, standard error
// and the exit are the test's.
#pragma once

#include <stdexcept>
#include <string>

namespace fake_semihost {

// Thrown by board::semihost::Exit.
struct Exited : std::runtime_error {
  explicit Exited(int status) : std::runtime_error("exit"), status(status) {}
  int status;
};

// The command line CommandLine() returns (empty: none).
void SetCommandLine(const std::string& line);
// What Error() wrote so far.
const std::string& Errors();
// Qemu killed after `calls` more calls: every later call fails and changes
// nothing. A negative value: never (the default).
void KillAfter(int calls);
void Reset();

}  // namespace fake_semihost
