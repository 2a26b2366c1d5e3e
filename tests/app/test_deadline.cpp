// The request deadline (--request-timeout) on the simulated clock: the whole
// firmware boots in a child (a death test), and clients that are threads of
// the same kernel talk to it over loopback, so every tick is exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "helper_process.h"
#include "platform/host/options.h"
#include "platform/host/port_kernel.h"
#include "torva/heap.h"
#include "torva/kernel.h"
#include "torva/nvmem.h"
#include "torva/port.h"
#include "torva/port_extensions.h"
#include "torva/tcp.h"

namespace {

// One client: connects at `connect_at`, sends `first` at once and `rest`
// `rest_after` ticks later (never when null), then reads the answer.
struct Client {
  const char* name;
  std::uint32_t connect_at;
  const char* first;
  std::uint32_t rest_after;
  const char* rest;
  // What it saw: the answer's status line and the tick of its first byte,
  // counted from the connection.
  std::string status;
  std::uint32_t answered_after;
  bool done;
};

std::uint16_t http_port = 0;
std::uint32_t scenario_start = 0;
Client* clients = nullptr;
std::size_t client_count = 0;
ThreadRecord* scenario = nullptr;

[[noreturn]] void Fail(const char* what, const char* client) {
  std::fprintf(stderr, "failed: %s (%s, errno %d)\n", what, client, errno);
  host::Shutdown(3);
}

bool IsListener(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 &&
         ntohs(bound.sin_port) == http_port;
}

int FindListener() {
  for (int fd = 0; fd < 1024; ++fd)
    if (IsListener(fd)) return fd;
  return -1;
}

// Real waits for the host's stack alone (no thread of the firmware runs
// meanwhile, so no tick passes).
bool HostReady(int fd, short what) {
  pollfd p{fd, what, 0};
  return poll(&p, 1, 5000) == 1;
}

// The connection is in the listener's queue when this returns, so the event
// loop hands it over on the tick it was made.
int Connect(const Client& c) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(http_port);
  if (fd < 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
    Fail("connect", c.name);
  int error = 0;
  socklen_t length = sizeof error;
  if (!HostReady(fd, POLLOUT) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0)
    Fail("connection not made", c.name);
  if (!HostReady(FindListener(), POLLIN)) Fail("connection not queued", c.name);
  return fd;
}

void SendText(int fd, const char* text, const Client& c) {
  const std::size_t size = std::strlen(text);
  if (size != 0 && send(fd, text, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    Fail("send", c.name);
}

void ClientThread(void* argument) {
  Client& c = *static_cast<Client*>(argument);
  SysSleep(c.connect_at - (SysGetTickCount() - scenario_start));
  const int fd = Connect(c);
  const std::uint32_t connected = SysGetTickCount();
  SendText(fd, c.first, c);
  host::Watch watch;
  watch.fd = fd;
  if (host::WatchAdd(watch) != 0) Fail("watch", c.name);
  std::string answer;
  bool first_byte = true;
  for (;;) {
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (first_byte) c.answered_after = SysGetTickCount() - connected;
      first_byte = false;
      answer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail("recv", c.name);
    if (c.rest == nullptr || !first_byte) {
      host::WaitReadable(watch, 0);
      continue;
    }
    // The rest of the head goes out on its tick unless the answer came first.
    const std::uint32_t elapsed = SysGetTickCount() - connected;
    if (elapsed >= c.rest_after) {
      SendText(fd, c.rest, c);
      c.rest = nullptr;
    } else {
      host::WaitReadable(watch, kernel::NowMs() + (c.rest_after - elapsed));
    }
  }
  host::WatchRemove(watch);
  close(fd);
  c.status = answer.substr(0, answer.find("\r\n"));
  c.done = true;
  kernel::Wake(scenario);
  SysThreadSetPriority(kEndThreadPriority);
}

int ListeningSockets() {
  int count = 0;
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next)
    if (r->state == kTcpListen) ++count;
  return count;
}

bool AllDone() {
  for (std::size_t i = 0; i < client_count; ++i)
    if (!clients[i].done) return false;
  return true;
}

// Waits until the four service threads listen, runs the clients and prints
// one line: name, status and ticks for each.
void Scenario(void*) {
  scenario = SysThreadCurrent();
  while (ListeningSockets() < 4 || FindListener() < 0) SysSleep(1);
  scenario_start = SysGetTickCount();
  for (std::size_t i = 0; i < client_count; ++i)
    if (SysThreadCreate("client", ClientThread, &clients[i], 4096) == nullptr)
      Fail("thread", clients[i].name);
  while (!AllDone()) kernel::Block(0);
  std::string line = "results:";
  for (std::size_t i = 0; i < client_count; ++i)
    line += std::string(" ") + clients[i].name + "=" + clients[i].status + "@" +
            std::to_string(clients[i].answered_after);
  std::fprintf(stderr, "%s\n", line.c_str());
  host::Shutdown(0);
}

void Firmware(void*) {
  SysThreadCreate("scenario", Scenario, nullptr, 4096);
  app::main();
}

// In the death test's child: boots the firmware with the deadline and runs
// the clients; never returns.
void BootWithClients(std::uint32_t timeout_s, Client* run, std::size_t count) {
  clients = run;
  client_count = count;
  const std::string nvram = TempPath("torva-deadline");
  host::Options& options = host::CurrentOptions();
  http_port = static_cast<std::uint16_t>(FreeTcpPort());
  options.http_port = http_port;
  options.discovery_port = static_cast<std::uint16_t>(std::stoi(FreeUdpPort()));
  options.nvram = nvram.c_str();
  options.request_timeout_s = timeout_s;
  if (SysHeapInit(options.heap) != 0 || SysNvMemOpen(nvram.c_str()) != 0) host::Shutdown(3);
  unlink(nvram.c_str());  // the open image stays usable
  // The console is not checked here; failures are reported on stderr.
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) host::Shutdown(3);
  close(null);
  host::UseSimulatedTime();
  host::Boot(Firmware, nullptr);
}

class DeadlineTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A silent client, one that sent half a request line and one that sent the
// request line but only half the head, overlapping, each cut on its own
// deadline's tick and answered with what had arrived; a head completed on
// the tick before the deadline is served.
TEST_P(DeadlineTest, AnswersAtTheDeadlineTickWithWhatArrived) {
  const std::uint32_t t = GetParam() * 1000;
  const std::string expected = "results: silent=HTTP/1.0 501 Not Implemented@" + std::to_string(t) +
                               " line=HTTP/1.0 400 Bad Request@" + std::to_string(t) +
                               " head=HTTP/1.0 200 Ok@" + std::to_string(t) +
                               " late=HTTP/1.0 200 Ok@" + std::to_string(t - 1) +
                               " whole=HTTP/1.0 200 Ok@0\n";
  Client run[] = {
      {"silent", 0, "", 0, nullptr, {}, 0, false},
      {"line", 250, "GET /ind", 0, nullptr, {}, 0, false},
      {"head", 600, "GET / HTTP/1.0\r\nUser-Agent: half", 0, nullptr, {}, 0, false},
      {"late", 3 * t, "GET / HTTP/1.0\r\n", t - 1, "\r\n", {}, 0, false},
      {"whole", 5 * t, "GET / HTTP/1.0\r\n\r\n", 0, nullptr, {}, 0, false},
  };
  EXPECT_EXIT(BootWithClients(GetParam(), run, std::size(run)), ::testing::ExitedWithCode(0),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Seconds, DeadlineTest, ::testing::Values(1u, 10u));

}  // namespace
