#include "helper_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <utility>

#include "platform/host/coverage.h"

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string TempPath(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
  }
  return path;
}

namespace {

// Whether a loopback port of the given socket type is unused right now.
bool LoopbackPortUnbound(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool unbound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return unbound;
}

// A loopback port of the given socket type that no one uses right now; 0
// when none could be had. It is picked below the range the system hands out
// to sockets bound or connected without a port (32768 and up): a port the
// system has just called free can be handed to any program's next such
// socket (a qemu's, a client's) before the firmware binds it, one of these
// only to a program that asks for it by number.
int UnboundLoopbackPort(int type) {
  constexpr unsigned kFirst = 20000, kCount = 32768 - kFirst;
  static unsigned state = static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(Clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 256; ++attempt) {
    state = state * 1664525u + 1013904223u;
    const int port = static_cast<int>(kFirst + (state >> 8) % kCount);
    if (LoopbackPortUnbound(type, port)) return port;
  }
  return 0;
}

// A port the system has just called free is free for every process that
// asks at the same moment: tests running side by side could be handed the
// same one. Each port given out is claimed by binding an abstract local
// socket named after it, which this process holds until it ends (the system
// lets the name go with the process, so no file is left behind), and a port
// another test process holds is skipped.
bool ClaimForThisProcess(int port) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no claim to be had: take the port as it is
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length =
      std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "torva-test-port-%d", port);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0) return true;  // kept open
  close(fd);
  return false;
}

int FreeLoopbackPort(int type) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int port = UnboundLoopbackPort(type);
    if (port == 0) return 0;
    if (ClaimForThisProcess(port)) return port;
  }
  return UnboundLoopbackPort(type);
}

}  // namespace

int FreeTcpPort() { return FreeLoopbackPort(SOCK_STREAM); }

std::string FreeUdpPort() {
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  return std::to_string(port != 0 ? port : 39806);
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++count;
  return count;
}

void TorvaProcess::Spawn(const std::function<void()>& child) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    child();
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

TorvaProcess::TorvaProcess(std::vector<std::string> args)
    : TorvaProcess(TORVA_BINARY, std::move(args)) {}

TorvaProcess::TorvaProcess(std::string binary, std::vector<std::string> args,
                           std::vector<std::string> environment) {
  Spawn([&binary, &args, &environment] {
    for (std::string& entry : environment) {
      if (entry.find('=') == std::string::npos)
        unsetenv(entry.c_str());
      else
        putenv(entry.data());
    }
    std::vector<char*> argv;
    argv.push_back(binary.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
  });
}

TorvaProcess::TorvaProcess(const std::function<int()>& child) {
  Spawn([&child] {
    const int status = child();
    host::FlushCoverage();
    _exit(status);
  });
}

TorvaProcess::~TorvaProcess() {
  Stop();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void TorvaProcess::Pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) fds[i].fd = -1;
  }
}

bool TorvaProcess::WaitConsole(const std::string& text, int count,
                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (CountOf(out_, text) < count) {
    if (Remaining(deadline) == 0) return false;
    Pump(std::chrono::milliseconds(std::min(Remaining(deadline), 100)));
  }
  return true;
}

bool TorvaProcess::WaitErrors(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (err_.find(text) == std::string::npos) {
    if (Remaining(deadline) == 0) return false;
    Pump(std::chrono::milliseconds(std::min(Remaining(deadline), 100)));
  }
  return true;
}

int TorvaProcess::WaitHttpPort(std::chrono::milliseconds limit) {
  // "on 127.0.0.1:PORT" in host mode, "on port PORT of IF" in LAN mode.
  static const std::regex announce("serving HTTP on (?:[0-9.]+:|port )([0-9]+)");
  const auto deadline = Clock::now() + limit;
  std::smatch match;
  while (!std::regex_search(err_, match, announce)) {
    if (Remaining(deadline) == 0) return 0;
    Pump(std::chrono::milliseconds(std::min(Remaining(deadline), 100)));
  }
  return std::atoi(match[1].str().c_str());
}

int TorvaProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Collect what is still in the pipes.
      for (int i = 0; i < 20; ++i) Pump(std::chrono::milliseconds(10));
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Remaining(deadline) == 0) return -1;
    Pump(std::chrono::milliseconds(20));
  }
}

int TorvaProcess::Stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (WaitExit(std::chrono::seconds(10)) < 0) {
    kill(pid_, SIGKILL);
    return WaitExit(std::chrono::seconds(10));
  }
  return status_;
}

int ConnectLocal(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, Remaining(deadline)) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int ConnectLocalWhenListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int fd = ConnectLocal(port);
    if (fd >= 0 || errno != ECONNREFUSED || Remaining(deadline) == 0) return fd;
    usleep(10 * 1000);
  }
}

int ConnectUntilLogged(TorvaProcess& torva, int port, const std::string& text,
                       const std::string& line, int count) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    const int fd = ConnectLocalWhenListening(port);
    if (fd >= 0 &&
        (text.empty() ||
         send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) &&
        torva.WaitConsole(line, count, std::chrono::seconds(2)))
      return fd;
    if (fd >= 0) close(fd);
  }
  return -1;
}

std::string Exchange(int port, const std::string& request) {
  // Just after start, or just after a thread's previous client, no thread may
  // wait in accept yet: the port then resets the connection before any byte.
  // That refusal is tried again for a while; an answer, or a plain close
  // without one, never is.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = ConnectLocalWhenListening(port);
    if (fd < 0) return "";
    bool reset = send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0;
    std::string reply;
    if (!reset) {
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, Remaining(deadline + std::chrono::seconds(10))) <= 0) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == ECONNRESET && reply.empty()) reset = true;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    if (!reset || Remaining(deadline) == 0) return reply;
    usleep(20 * 1000);
  }
}

std::string Curl(int port, const std::string& path, const std::string& arguments) {
  const std::string command = "curl -s -i --max-time 10 " + arguments +
                              " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  // Refused, or reset before any byte (no thread waited in accept yet): tried
  // again for a while. An answer never is.
  constexpr int kCouldNotConnect = 7;
  constexpr int kResetBeforeAnyByte = 56;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool refused = code == kCouldNotConnect || (code == kResetBeforeAnyByte && out.empty());
    if (!refused || Remaining(deadline) == 0) return out;
    usleep(10 * 1000);
  }
}
