// The board image in place of build/torva: a hosted end-to-end test file is
// compiled again with its TorvaProcess swapped for BoardProcess, so the same
// checks run against the firmware booted under qemu (scripts/board run).
//
//   #include "board_process.h"
//   #define TorvaProcess BoardProcess
//   #define PagesTest BoardPagesTest  // test names of their own
//   #include "../app/e2e_pages.cpp"
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "helper_process.h"

class BoardProcess : public TorvaProcess {
 public:
  // build/torva's arguments; returns once the console says "ready" (qemu
  // boots slower than the hosted program starts), so a test's own waits
  // keep their hosted limits.
  explicit BoardProcess(std::vector<std::string> args)
      : TorvaProcess(TORVA_SOURCE_DIR "/scripts/board", BoardArguments(std::move(args))) {
    booted_ = WaitConsole(" ready\n\r", 1, std::chrono::seconds(90));
  }
  bool booted() const { return booted_; }

 private:
  // "run" first. The board never takes a busy thread for a newcomer, so a
  // grace of 0 (never) is what it does anyway and is left out.
  static std::vector<std::string> BoardArguments(std::vector<std::string> args) {
    setenv("BOARD_IMAGE", TORVA_BOARD_IMAGE, 1);
    unsetenv("BOARD_NETWORK");
    std::vector<std::string> out = {"run"};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--idle-grace" && i + 1 < args.size() && args[i + 1] == "0") {
        ++i;
        continue;
      }
      out.push_back(args[i]);
    }
    return out;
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
