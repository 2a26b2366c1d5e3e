/*
 * Maps the board's semihosting calls to host files and to shared variables that a test controls.
 * The file calls first ask Alive, which uses up the budget set by KillAfter and makes them fail
 * without touching a file once it is spent. CommandLine, Error and Exit ignore that budget. The
 * state outlives a fixture, so tests call Reset before they start.
 */
#include "fake_semihost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "torva/kernel.h"

namespace {

std::string command_line;
std::string errors;
int calls_left = -1;

// False once qemu is "dead".
bool Alive() {
  // Negative means no limit. After KillAfter(2) two calls pass and the third fails.
  if (calls_left < 0) return true;
  if (calls_left == 0) return false;
  --calls_left;
  return true;
}

}  // namespace

namespace fake_semihost {

void SetCommandLine(const std::string& line) { command_line = line; }
const std::string& Errors() { return errors; }
void KillAfter(int calls) { calls_left = calls; }
void Reset() {
  command_line.clear();
  errors.clear();
  calls_left = -1;
}

}  // namespace fake_semihost

namespace board::semihost {

int Open(const char* path, int mode) {
  if (!Alive()) return -1;
  // Modes 0 to 3 read, 4 to 7 truncate, and 8 upwards append.
  const int flags = mode < 4 ? O_RDONLY : O_WRONLY | O_CREAT | (mode < 8 ? O_TRUNC : O_APPEND);
  return open(path, flags | O_CLOEXEC, 0644);
}

int Close(int handle) { return Alive() ? close(handle) : -1; }

int Write(int handle, const void* data, std::size_t length) {
  if (!Alive()) return -1;
  const ssize_t n = write(handle, data, length);
  // The result counts the bytes not written: 0 is full success, and a failed write reports the
  // whole length.
  return n < 0 ? static_cast<int>(length) : static_cast<int>(length - static_cast<std::size_t>(n));
}

int Read(int handle, void* buffer, std::size_t length) {
  if (!Alive()) return -1;
  const ssize_t n = read(handle, buffer, length);
  return n < 0 ? static_cast<int>(length) : static_cast<int>(length - static_cast<std::size_t>(n));
}

long Length(int handle) {
  struct stat info {};
  return Alive() && fstat(handle, &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

int Rename(const char* from, const char* to) { return Alive() ? std::rename(from, to) : -1; }

bool CommandLine(char* buffer, std::size_t size) {
  if (command_line.empty() || command_line.size() >= size) return false;
  std::memcpy(buffer, command_line.c_str(), command_line.size() + 1);
  return true;
}

void Error(const char* text) { errors += text; }

// Throwing keeps control from returning to the caller, as a real exit would.
void Exit(int status) { throw fake_semihost::Exited(status); }

}  // namespace board::semihost

// The EEPROM's page wait; no kernel runs here.
void SysSleep(std::uint32_t) {}
