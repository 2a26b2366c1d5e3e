// TCP sockets against real host sockets, in a booted kernel. The kernel boots
// once per process, so each scenario runs in a child (a death test) and
// reports one trace line on standard error; the clients are plain host
// threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "helper_trace.h"
#include "platform/host/options.h"
#include "platform/host/port_io.h"
#include "platform/host/port_kernel.h"
#include "torva/kernel.h"
#include "torva/stream.h"
#include "torva/tcp.h"

namespace {

using namespace trace_test;

std::uint16_t http_port = 0;

// Picks a free HTTP port, as --http-port 0 does.
void UseFreeHttpPort(std::uint32_t request_timeout_s = 10) {
  port::CurrentOptions().http_port = 0;
  port::CurrentOptions().request_timeout_s = request_timeout_s;
  Check(port::TcpCheckHttpPort() == 0, "pick a port");
  http_port = port::TcpHostPort(80);
}

// A blocking client connection; -1 with errno when refused.
int Connect(std::uint16_t* local_port = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(http_port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (local_port != nullptr) {
    sockaddr_in me{};
    socklen_t length = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &length);
    *local_port = me.sin_port;  // network order, as the record holds it
  }
  return fd;
}

void SleepUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) SysSleep(10);
  Check(flag, "timed out waiting for the client");
}

// A connection attempt (Connect()'s result) was refused: at the connect, or
// reset before the first byte (the host completed it but nobody waited).
// Closes the connection.
bool WasRefused(int fd) {
  if (fd < 0) return errno == ECONNREFUSED;
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const bool reset = recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
  close(fd);
  return reset;
}

// The client is a host thread, so the kernel's event loop runs meanwhile.
bool Refused() {
  std::atomic<bool> done{false};
  bool refused = false;
  std::thread client([&] {
    refused = WasRefused(Connect());
    done = true;
  });
  SleepUntil(done);
  client.join();
  return refused;
}

int CountInState(std::uint8_t state) {
  int count = 0;
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next) count += r->state == state;
  return count;
}

using Tcp = BootedTest;

// --- hand-over in order, refusal while nobody waits ------------------------

std::atomic<std::uint16_t> client_ports[2];
std::atomic<int> served{0};

void Waiter(void* argument) {
  const auto index = reinterpret_cast<std::uintptr_t>(argument);
  FileRecord* socket = SysTcpCreateSocket();
  Check(socket != nullptr, "create");
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  const auto* record = static_cast<TcpSocketRecord*>(socket->control);
  char data[16] = {};
  Check(_read(socket, data, 3) == 3, "read");
  char word[64];
  std::snprintf(word, sizeof word, "W%lu:%s", static_cast<unsigned long>(index + 1), data);
  Log(word);
  // Ports and addresses as the firmware sees them, in network order.
  Check(record->state == kTcpEstablished, "established");
  Check(record->local_port == htons(80), "local port 80");
  Check(record->local_address == htonl(INADDR_LOOPBACK), "local address");
  Check(record->remote_address == htonl(INADDR_LOOPBACK), "remote address");
  Check(record->remote_port == client_ports[std::strcmp(data, "one") == 0 ? 0 : 1], "remote port");
  SysTcpCloseSocket(socket);
  ++served;
}

void HandOverScenario(void*) {
  UseFreeHttpPort();
  if (Refused()) Log("refused");  // nobody waits yet
  SysThreadCreate("w1", Waiter, reinterpret_cast<void*>(0), 1024);
  SysThreadCreate("w2", Waiter, reinterpret_cast<void*>(1), 1024);
  SysSleep(20);
  Check(CountInState(kTcpListen) == 2, "two listening");
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next)
    Check(r->local_address == 0 && r->local_port == htons(80) && r->remote_port == 0,
          "a waiting socket shows 0.0.0.0:80");

  std::atomic<bool> sent{false};
  int fds[2];
  std::thread client([&] {
    std::uint16_t port = 0;
    fds[0] = Connect(&port);
    client_ports[0] = port;
    send(fds[0], "one", 3, 0);
    fds[1] = Connect(&port);
    client_ports[1] = port;
    send(fds[1], "two", 3, 0);
    sent = true;
  });
  SleepUntil(sent);
  for (int i = 0; i < 200 && served < 2; ++i) SysSleep(10);
  client.join();
  if (Refused()) Log("refused");  // both have their connection: nobody waits again
  Finish();
}

TEST_F(Tcp, ConnectionsGoToTheWaitersInOrderAndOthersAreRefused) {
  EXPECT_TRACE(HandOverScenario, "refused W1:one W2:two refused ");
}

// --- no queue while the only thread is busy --------------------------------

std::atomic<bool> busy{false};
std::atomic<bool> refused_while_busy{false};

// Reads three bytes, logs them and closes; the first time it stays busy
// holding the processor (a host sleep), so the event loop cannot run.
void BusyServer(void*) {
  for (int round = 0; round < 2; ++round) {
    FileRecord* socket = SysTcpCreateSocket();
    Check(SysTcpAccept(socket, 80) == 0, "accept");
    char data[4] = {};
    Check(_read(socket, data, 3) == 3, "read");
    Log(data);
    if (round == 0) {
      busy = true;
      usleep(300000);
    }
    SysTcpCloseSocket(socket);
  }
}

void BusyScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", BusyServer, nullptr, 1024);
  SysSleep(20);
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int first = Connect();
    send(first, "one", 3, 0);
    while (!busy) usleep(1000);
    // The host may complete this connection, but nobody waits for it.
    const int during = Connect();
    if (during >= 0) send(during, "mid", 3, MSG_NOSIGNAL);
    refused_while_busy = WasRefused(during);
    close(first);
    // The refusal of `during` and the server's return to accept are one step
    // for the server but not for this thread, which may connect in between
    // and be refused as well: such a connection is tried again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int next = Connect();
      send(next, "two", 3, MSG_NOSIGNAL);
      const timeval limit{2, 0};
      setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char byte;
      ssize_t n;
      while ((n = recv(next, &byte, 1, 0)) > 0) {
      }
      const bool reset = n < 0 && errno == ECONNRESET;
      close(next);
      if (!reset) break;
    }
    done = true;
  });
  SleepUntil(done);
  client.join();
  Log(refused_while_busy ? "refused" : "served");
  Finish();
}

TEST_F(Tcp, AConnectionMadeWhileTheOnlyThreadIsBusyIsRefused) {
  EXPECT_TRACE(BusyScenario, "one two refused ");
}

// --- the response survives request bytes left unread -----------------------

constexpr std::size_t kResponseSize = 20000;
constexpr std::size_t kBodySize = 60000;

std::atomic<bool> server_closed{false};

void UnreadServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  FILE* stream = _fdopen(socket, "r+b");
  Check(stream != nullptr, "stream");
  char line[256];
  Check(std::fgets(line, sizeof line, stream) != nullptr, "request line");
  const std::string page(kResponseSize, 'p');
  std::fwrite(page.data(), 1, page.size(), stream);
  std::fclose(stream);
  SysTcpCloseSocket(socket);  // the body is still unread
  server_closed = true;
}

void UnreadScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", UnreadServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::size_t received = 0;
  int error = 0;
  std::thread client([&] {
    const int fd = Connect();
    std::string request = "POST /form.cgi HTTP/1.0\r\nContent-Length: 60000\r\n\r\n";
    request.append(kBodySize, 'b');
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reading starts once the server has closed with the body unread.
    for (int i = 0; i < 5000 && !server_closed; ++i) usleep(1000);
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
    if (n < 0) error = errno;
    close(fd);
    done = true;
  });
  SleepUntil(done);
  client.join();
  Log(received == kResponseSize ? "complete" : "short");
  Log(error == 0 ? "no-reset" : std::strerror(error));
  for (int i = 0; i < 100 && (port::TcpLingeringCount() > 0 || tcpSocketList != nullptr); ++i)
    SysSleep(10);
  Log(tcpSocketList == nullptr ? "released" : "kept");
  Finish();
}

TEST_F(Tcp, ResponseIsDeliveredAlthoughRequestBytesWereLeftUnread) {
  EXPECT_TRACE(UnreadScenario, "complete no-reset released ");
}

// --- full stream buffers ------------------------------------------------------

// The stream hands whole buffers to the socket with a hint that more follows
// (the host stack may hold them to join the next write).
constexpr int kLongResponse = 4000;

void LongResponseServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  FILE* stream = _fdopen(socket, "r+b");
  Check(stream != nullptr, "stream");
  char piece[512];
  for (int written = 0; written < kLongResponse; written += static_cast<int>(sizeof piece)) {
    const int n = kLongResponse - written < 512 ? kLongResponse - written : 512;
    std::memset(piece, 'a' + written / 512, sizeof piece);
    std::fwrite(piece, 1, static_cast<std::size_t>(n), stream);
  }
  std::fclose(stream);
  SysTcpCloseSocket(socket);
}

void LongResponseScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", LongResponseServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::string received;
  std::thread client([&] {
    const int fd = Connect();
    char buffer[1024];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    done = true;
  });
  SleepUntil(done);
  client.join();
  bool in_order = received.size() == kLongResponse;
  for (std::size_t i = 0; in_order && i < received.size(); ++i)
    in_order = received[i] == static_cast<char>('a' + i / 512);
  Log(in_order ? "whole" : "damaged");
  Finish();
}

TEST_F(Tcp, FullStreamBuffersArriveWholeAndInOrder) {
  EXPECT_TRACE(LongResponseScenario, "whole ");
}

// --- the read deadline -------------------------------------------------------

void DeadlineServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  const std::uint64_t start = port::NowMs();
  char byte;
  int bytes = 0;
  while (_read(socket, &byte, 1) == 1) ++bytes;
  const std::uint64_t elapsed = port::NowMs() - start;
  Log(bytes > 0 ? "dribbled" : "nothing");
  // One second from the accept, not from the last byte (the client goes on
  // dribbling for three).
  Log(elapsed >= 1000 && elapsed < 2000 ? "deadline" : "no-deadline");
  Log(_read(socket, &byte, 1) == 0 ? "ended" : "readable");
  SysTcpCloseSocket(socket);
}

void DeadlineScenario(void*) {
  UseFreeHttpPort(1);
  SysThreadCreate("server", DeadlineServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = Connect();
    for (int i = 0; i < 30; ++i) {
      send(fd, "x", 1, MSG_NOSIGNAL);
      usleep(100000);
    }
    close(fd);
    done = true;
  });
  SleepUntil(done);
  client.join();
  Finish();
}

TEST_F(Tcp, ReadsEndAtTheDeadlineHoweverSlowlyBytesCome) {
  EXPECT_TRACE(DeadlineScenario, "dribbled deadline ended ");
}

// --- bad handles -------------------------------------------------------------

void HandleScenario(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(socket != nullptr && tcpSocketList != nullptr, "create");
  Check(tcpSocketList->state == kTcpClosed, "a new socket is closed");
  FileRecord not_a_socket{nullptr, nullptr, nullptr};
  if (SysTcpAccept(&not_a_socket, 80) == -1) Log("accept-refused");
  if (SysTcpCloseSocket(kInvalidFile) == -1 && SysTcpCloseSocket(nullptr) == -1)
    Log("close-refused");
  if (SysTcpCloseSocket(socket) == 0 && tcpSocketList == nullptr) Log("closed");
  Finish();
}

TEST_F(Tcp, HandlesThatAreNoSockets) {
  EXPECT_TRACE(HandleScenario, "accept-refused close-refused closed ");
}

// --- a host port that is taken for a while ---------------------------------

void PatientWaiter(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Log(SysTcpAccept(socket, 80) == 0 ? "accepted" : "accept-failed");
  SysTcpCloseSocket(socket);
}

// The accept of a fresh socket does not fail while the host port is taken:
// it waits until the port can be had and a client comes.
void TakenPortScenario(void*) {
  UseFreeHttpPort();
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(http_port);
  Check(bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(blocker, 1) == 0,
        "take the port");
  SysThreadCreate("waiter", PatientWaiter, nullptr, 1024);
  SysSleep(1500);
  Log(CountInState(kTcpListen) == 1 ? "waiting" : "not-waiting");
  close(blocker);
  std::atomic<bool> done{false};
  std::thread client([&] {
    int fd = -1;
    for (int i = 0; i < 40 && fd < 0; ++i) {
      fd = Connect();
      if (fd < 0) usleep(100000);
    }
    if (fd >= 0) close(fd);
    done = true;
  });
  SleepUntil(done);
  client.join();
  for (int i = 0; i < 100 && tcpSocketList != nullptr; ++i) SysSleep(10);
  Finish();
}

TEST_F(Tcp, AcceptWaitsWhileTheHostPortIsTaken) {
  EXPECT_TRACE(TakenPortScenario, "waiting accepted ");
}

}  // namespace
