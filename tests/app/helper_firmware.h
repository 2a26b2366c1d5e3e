// The running firmware on either port, for end-to-end suites written once:
// the hosted program (build/torva) or the board image under qemu
// (scripts/board run). A suite is a TEST_P over FirmwareTest and is built
// once per port (tests/e2e_suites.cmake lists which suites run where);
// TORVA_E2E_PORTS(Suite) instantiates it for the port of the build.
//
//   class PagesTest : public FirmwareTest {};
//   TEST_P(PagesTest, X) { auto torva = Start({"--http-port", "0"}); ... }
//   TORVA_E2E_PORTS(PagesTest);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "helper_process.h"

enum class Port { kHosted, kBoard };

// The firmware's content: the built-in files, tests/site/ or demo/.
enum class Content { kBuiltIn, kSite, kDemo };

struct FirmwareOptions {
  Content content = Content::kBuiltIn;
  // The Ethernet on a network with no one else (no DHCP server): the hosted
  // program in host mode always is; the board is then unplugged from qemu's
  // user network.
  bool alone = false;
};

// The board image under qemu (scripts/board run) as a TorvaProcess, taking
// build/torva's arguments; the constructor returns once the console says
// "ready" (qemu boots slower than the hosted program starts), so a test's
// own waits keep their hosted limits, or once the board has ended.
class BoardProcess : public TorvaProcess {
 public:
  explicit BoardProcess(std::vector<std::string> args, FirmwareOptions options = {});
  // The same with another image (one with other content).
  BoardProcess(const std::string& image, std::vector<std::string> args,
               FirmwareOptions options = {});
  bool booted() const { return booted_; }

 private:
  bool booted_ = false;
};

// Starts the firmware on `port` with build/torva's arguments.
std::unique_ptr<TorvaProcess> StartFirmware(Port port, std::vector<std::string> args,
                                            FirmwareOptions options = {});

// The port this build of a suite runs on, and its name in test names (a
// board's: "board" for versatilepb, as before there were two; the others'
// own names).
Port PortOfThisBuild();
const char* PortName(Port port);
inline void PrintTo(Port port, std::ostream* out) { *out << PortName(port); }

// The device's address after a first start on a blank image: hosted the
// fallback address, on the board qemu's DHCP lease.
const char* FirstStartAddress(Port port);

// The client's address as the device sees it, as a regular expression:
// on the host the client's own (127.0.0.1 and `own_port`), through qemu's
// network its gateway's, with a port of qemu's.
std::string ClientAddressSeen(Port port, int own_port);

// qemu accepts a forwarded connection before the device does, and the device
// resets it while no service thread waits; the hosted program refuses it.
// Either way an empty reply is asked for again, for up to `limit`.
std::string Ask(int port, const std::string& request,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
inline std::string AskBoard(int port, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return Ask(port, request, limit);
}

// A socket bound to 127.0.0.1:9806, where qemu's user network hands every
// board's discovery replies and announcements (from the board's forwarded
// port); waits up to 60 s while another program holds it; -1 if never had.
int BoardDiscoverySocket();

// Start-up announcements (discovery kind 1) of firmware started with a
// discovery port from Port(): hosted, each device broadcasts on its own
// port, where a socket beside it listens; a board's reach the host only at
// 127.0.0.1:9806 (qemu's user network), from its forwarded port, so tests
// that listen there run alone (RUN_SERIAL).
class Announcements {
 public:
  explicit Announcements(Port port);
  ~Announcements();
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;
  // A discovery port for the next device, as its --discovery-port.
  std::string NewPort();
  // The host name field of the next announcement sent through `port`, up
  // to its NUL; "(none)" when none came within `limit`.
  std::string NameFrom(const std::string& port, std::chrono::milliseconds limit);

 private:
  Port port_;
  std::vector<std::pair<int, int>> sockets_;  // port, socket (hosted)
  int shared_ = -1;                           // 127.0.0.1:9806 (board)
  std::vector<std::pair<int, std::string>> heard_;
};

// The fixture of a suite written once for every port.
class FirmwareTest : public ::testing::TestWithParam<Port> {
 protected:
  Port port() const { return GetParam(); }
  bool OnBoard() const { return GetParam() == Port::kBoard; }
  std::unique_ptr<TorvaProcess> Start(std::vector<std::string> args,
                                      FirmwareOptions options = {}) const {
    return StartFirmware(GetParam(), std::move(args), options);
  }
};

struct PortParamName {
  std::string operator()(const ::testing::TestParamInfo<Port>& info) const {
    return PortName(info.param);
  }
};

#define TORVA_E2E_PORTS(Suite) \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values(PortOfThisBuild()), PortParamName())

// A check only one port can make (the reason says why): skipped, and so
// listed, on the other.
#define TORVA_HOSTED_ONLY(reason) \
  if (PortOfThisBuild() != Port::kHosted) GTEST_SKIP() << "hosted only: " << (reason)
#define TORVA_BOARD_ONLY(reason) \
  if (PortOfThisBuild() != Port::kBoard) GTEST_SKIP() << "board only: " << (reason)
// A difference between the ports still to be mended: skipped on the board.
#define TORVA_NOT_YET_ON_BOARD(reason) \
  if (PortOfThisBuild() == Port::kBoard) GTEST_SKIP() << "not yet on the board: " << (reason)
