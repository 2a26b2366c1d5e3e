#include "helper_firmware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

// Builds without the board leave its images out.
#ifndef TORVA_BOARD_IMAGE
#define TORVA_BOARD_IMAGE ""
#endif
#ifndef TORVA_BOARD_SITE_IMAGE
#define TORVA_BOARD_SITE_IMAGE ""
#endif
#ifndef TORVA_BOARD_DEMO_IMAGE
#define TORVA_BOARD_DEMO_IMAGE ""
#endif
// The board the images are of (scripts/board run --board), and its name in
// test names, unique in ctest beside the other boards' (tests/board/).
#ifndef TORVA_BOARD_NAME
#define TORVA_BOARD_NAME "versatilepb"
#endif
#ifndef TORVA_BOARD_TEST_NAME
#define TORVA_BOARD_TEST_NAME "board"
#endif
#ifndef TORVA_SITE_BINARY
#define TORVA_SITE_BINARY ""
#endif
#ifndef TORVA_DEMO_BINARY
#define TORVA_DEMO_BINARY ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

pid_t script = -1;

void Forward(int signal) {
  if (script > 0) kill(script, signal);
}

bool WriteAll(const char* data, std::size_t size) {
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
int RunScript(std::vector<std::string> args) {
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

// "run" and the board first; the options are build/torva's, as
// scripts/board takes them.
std::vector<std::string> ScriptArguments(std::vector<std::string> args) {
  std::vector<std::string> out = {TORVA_SOURCE_DIR "/scripts/board", "run", "--board",
                                  TORVA_BOARD_NAME};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::function<int()> BoardChild(const std::string& image, std::vector<std::string> args,
                                const FirmwareOptions& options) {
  setenv("BOARD_IMAGE", image.c_str(), 1);
  if (options.alone)
    setenv("BOARD_NETWORK", "unplugged", 1);
  else
    unsetenv("BOARD_NETWORK");
  return [args = ScriptArguments(std::move(args))] { return RunScript(args); };
}

}  // namespace

namespace {

const char* Image(Content content) {
  switch (content) {
    case Content::kSite:
      return TORVA_BOARD_SITE_IMAGE;
    case Content::kDemo:
      return TORVA_BOARD_DEMO_IMAGE;
    case Content::kBuiltIn:
      break;
  }
  return TORVA_BOARD_IMAGE;
}

const char* Binary(Content content) {
  switch (content) {
    case Content::kSite:
      return TORVA_SITE_BINARY;
    case Content::kDemo:
      return TORVA_DEMO_BINARY;
    case Content::kBuiltIn:
      break;
  }
  return TORVA_BINARY;
}

}  // namespace

BoardProcess::BoardProcess(std::vector<std::string> args, FirmwareOptions options)
    : BoardProcess(Image(options.content), std::move(args), options) {}

BoardProcess::BoardProcess(const std::string& image, std::vector<std::string> args,
                           FirmwareOptions options)
    : TorvaProcess(BoardChild(image, std::move(args), options)) {
  // A board that ends first (a bad option, a port taken) is not waited for.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (!(booted_ = WaitConsole(" ready\n\r", 1, std::chrono::milliseconds(200))) &&
         WaitExit(std::chrono::milliseconds(0)) < 0 && Clock::now() < deadline) {
  }
}

std::unique_ptr<TorvaProcess> StartFirmware(Port port, std::vector<std::string> args,
                                            FirmwareOptions options) {
  if (port == Port::kBoard) return std::make_unique<BoardProcess>(std::move(args), options);
  return std::make_unique<TorvaProcess>(Binary(options.content), std::move(args));
}

Port PortOfThisBuild() {
#ifdef TORVA_E2E_ON_BOARD
  return Port::kBoard;
#else
  return Port::kHosted;
#endif
}

const char* PortName(Port port) { return port == Port::kBoard ? TORVA_BOARD_TEST_NAME : "hosted"; }

const char* FirstStartAddress(Port port) {
  return port == Port::kBoard ? "10.0.2.15" : "192.168.192.35";
}

std::string ClientAddressSeen(Port port, int own_port) {
  if (port == Port::kBoard) return "10\\.0\\.2\\.2:[0-9]+";
  return "127\\.0\\.0\\.1:" + std::to_string(own_port);
}

std::string Ask(int port, const std::string& request, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string reply;
  while ((reply = Exchange(port, request)).empty() && Clock::now() < deadline) usleep(50 * 1000);
  return reply;
}

namespace {

constexpr int kBoardDiscoveryReplies = 9806;

// `shared`: beside other sockets on the port (the device's own, hosted).
int BoundUdp(std::uint32_t address, int port, bool shared) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<std::uint16_t>(port));
  self.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool IsAnnouncement(const unsigned char* data, ssize_t n) { return n == 36 && data[4] == 1; }

}  // namespace

int BoardDiscoverySocket() {
  // Held alone: a second socket there would take some of the replies. Another
  // program (the PC tool, another test) may hold it for a while.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int fd;
  while ((fd = BoundUdp(INADDR_LOOPBACK, kBoardDiscoveryReplies, false)) < 0 &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return fd;
}

Announcements::Announcements(Port port) : port_(port) {
  if (port_ == Port::kBoard) shared_ = BoardDiscoverySocket();
}

Announcements::~Announcements() {
  for (const auto& [port, fd] : sockets_) close(fd);
  if (shared_ >= 0) close(shared_);
}

std::string Announcements::NewPort() {
  if (port_ == Port::kBoard) return FreeUdpPort();
  // The device's broadcasts reach every socket on its port, as the PC
  // tool's does.
  const int fd = BoundUdp(INADDR_ANY, 0, true);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  sockets_.emplace_back(ntohs(address.sin_port), fd);
  return std::to_string(ntohs(address.sin_port));
}

std::string Announcements::NameFrom(const std::string& port, std::chrono::milliseconds limit) {
  const int wanted = std::stoi(port);
  int fd = shared_;
  for (const auto& [p, socket] : sockets_)
    if (p == wanted) fd = socket;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto heard = std::find_if(heard_.begin(), heard_.end(),
                                    [wanted](const auto& h) { return h.first == wanted; });
    if (heard != heard_.end()) {
      std::string name = heard->second;
      heard_.erase(heard);
      return name;
    }
    if (fd < 0 || Clock::now() >= deadline) return "(none)";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char data[128];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (!IsAnnouncement(data, n)) continue;
    // The name field, up to its NUL.
    const std::string name = std::string(reinterpret_cast<const char*>(data + 28), 8).c_str();
    // Hosted, the socket is the device's own; through qemu the forwarded
    // port says whose it is.
    heard_.emplace_back(fd == shared_ ? ntohs(from.sin_port) : wanted, name);
  }
}
