// The board image in place of build/torva: a hosted end-to-end test file is
// compiled again with its TorvaProcess swapped for BoardProcess, so the same
// checks run against the firmware booted under qemu (scripts/board run).
//
//   #include "board_process.h"
//   #define TorvaProcess BoardProcess
//   #define PagesTest BoardPagesTest  // test names of their own
//   #include "../app/e2e_pages.cpp"
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "helper_process.h"

namespace board_process {

inline pid_t script = -1;

inline void Forward(int signal) {
  if (script > 0) kill(script, signal);
}

inline bool WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs scripts/board with `args` and passes its console on. qemu writes the
// console a byte at a time, so a reader could see a line's LF without the
// CR that follows it (build/torva writes both at once): an LF at the end of
// a read is held back until the next byte. SIGTERM goes on to the script;
// the result is its exit status.
inline int Run(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return 127;
  script = fork();
  if (script == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test's child
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGINT, &forward, nullptr);
  char buffer[4096 + 1];
  bool held = false;
  for (;;) {
    if (held) buffer[0] = '\n';
    const ssize_t n = read(out[0], buffer + (held ? 1 : 0), sizeof buffer - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t size = static_cast<std::size_t>(n) + (held ? 1 : 0);
    held = buffer[size - 1] == '\n';
    if (held) --size;
    if (!WriteAll(buffer, size)) break;
  }
  if (held) WriteAll("\n", 1);
  int status = 0;
  while (waitpid(script, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "run" first. The board never takes a busy thread for a newcomer, so a
// grace of 0 (never) is what it does anyway and is left out.
inline std::vector<std::string> Arguments(std::vector<std::string> args) {
  std::vector<std::string> out = {TORVA_SOURCE_DIR "/scripts/board", "run"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--idle-grace" && i + 1 < args.size() && args[i + 1] == "0") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace board_process

class BoardProcess : public TorvaProcess {
 public:
  // build/torva's arguments; returns once the console says "ready" (qemu
  // boots slower than the hosted program starts), so a test's own waits
  // keep their hosted limits.
  explicit BoardProcess(std::vector<std::string> args)
      : BoardProcess(TORVA_BOARD_IMAGE, std::move(args)) {}
  // The same with another image (one with other content).
  BoardProcess(const std::string& image, std::vector<std::string> args)
      : TorvaProcess(Child(image, board_process::Arguments(std::move(args)))) {
    booted_ = WaitConsole(" ready\n\r", 1, std::chrono::seconds(90));
  }
  bool booted() const { return booted_; }

 private:
  static std::function<int()> Child(const std::string& image, std::vector<std::string> args) {
    setenv("BOARD_IMAGE", image.c_str(), 1);
    unsetenv("BOARD_NETWORK");
    return [args] { return board_process::Run(args); };
  }
  bool booted_ = false;
};

// qemu accepts a forwarded connection before the device does, and the device
// resets it while no service thread waits: an empty reply is asked for again.
inline std::string AskBoard(int port, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  while ((reply = Exchange(port, request)).empty() && std::chrono::steady_clock::now() < deadline)
    usleep(50 * 1000);
  return reply;
}
