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
#include <chrono>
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
  host::CurrentOptions().http_port = 0;
  host::CurrentOptions().request_timeout_s = request_timeout_s;
  Check(host::TcpCheckHttpPort() == 0, "pick a port");
  http_port = host::TcpHostPort(80);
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

// --- arrivals while a thread holds the processor --------------------------

std::atomic<bool> holding{false};
std::atomic<bool> both_pending{false};

// Takes the first connection and holds the processor (a host sleep) while
// two more complete on the host, then closes and waits in accept again,
// with two other threads still waiting.
void Holder(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  char data[4] = {};
  Check(_read(socket, data, 3) == 3, "read");
  holding = true;
  for (int i = 0; i < 2000 && !both_pending; ++i) usleep(1000);
  SysTcpCloseSocket(socket);
  FileRecord* next = SysTcpCreateSocket();
  SysTcpAccept(next, 80);
}

void Reader(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  char data[4] = {};
  Check(_read(socket, data, 3) == 3, "read");
  Log(data);
  SysTcpCloseSocket(socket);
}

void HeldArrivalsScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("holder", Holder, nullptr, 1024);
  SysThreadCreate("r1", Reader, nullptr, 1024);
  SysThreadCreate("r2", Reader, nullptr, 1024);
  SysSleep(20);
  std::atomic<bool> done{false};
  bool answered = true;
  std::thread client([&] {
    const int first = Connect();
    send(first, "one", 3, 0);
    while (!holding) usleep(1000);
    // Both complete on the host while no firmware thread runs; the holder's
    // return to accept finds them, with the two readers waiting.
    const int second = Connect();
    send(second, "two", 3, 0);
    const int third = Connect();
    send(third, "thr", 3, 0);
    both_pending = true;
    for (const int fd : {second, third}) {
      const timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char byte;
      ssize_t n;
      while ((n = recv(fd, &byte, 1, 0)) > 0) {
      }
      answered = answered && n == 0;
      close(fd);
    }
    close(first);
    done = true;
  });
  SleepUntil(done);
  client.join();
  Log(answered ? "both closed in order" : "not answered");
  Finish();
}

TEST_F(Tcp, ArrivalsWhileAThreadHoldsTheProcessorAllReachTheWaiters) {
  EXPECT_TRACE(HeldArrivalsScenario, "two thr both closed in order ");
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

// --- a client that connects again the moment its answer ends ---------------

std::atomic<bool> connected_again{false};

// Serves one request, closes, and takes its time (without giving the
// processor up) before it waits in accept again.
void ReconnectServer(void*) {
  for (int round = 0; round < 2; ++round) {
    FileRecord* socket = SysTcpCreateSocket();
    Check(SysTcpAccept(socket, 80) == 0, "accept");
    char request[18];
    Check(_read(socket, request, sizeof request) == sizeof request, "request");
    SysTcpRequestHeadRead(socket, false);  // as the reader says at the blank line
    Check(_write(socket, "ok", 2) == 2, "answer");
    SysTcpCloseSocket(socket);  // the head read, nothing unread: closed at once
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!connected_again && std::chrono::steady_clock::now() < until) {
    }
  }
}

void ReconnectScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", ReconnectServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::string answers;
  std::thread client([&] {
    for (int round = 0; round < 2; ++round) {
      const int fd = Connect();
      if (round == 1) connected_again = true;
      send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
      char buffer[16];
      ssize_t n;
      std::string answer;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
      close(fd);
      answers += (n < 0 ? std::string("reset") : answer) + " ";
    }
    done = true;
  });
  SleepUntil(done);
  client.join();
  Log(answers.c_str());
  Finish();
}

// The answer's end (the FIN) is the client's cue to connect again: it must
// not reach the client before the thread waits in accept again, or the new
// connection comes while nobody waits and is refused.
TEST_F(Tcp, AClientThatConnectsAgainAtTheAnswersEndIsServed) {
  EXPECT_TRACE(ReconnectScenario, "ok ok  ");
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
  for (int i = 0; i < 100 && (host::TcpLingeringCount() > 0 || tcpSocketList != nullptr); ++i)
    SysSleep(10);
  Log(tcpSocketList == nullptr ? "released" : "kept");
  Finish();
}

TEST_F(Tcp, ResponseIsDeliveredAlthoughRequestBytesWereLeftUnread) {
  EXPECT_TRACE(UnreadScenario, "complete no-reset released ");
}

// --- a request read to its end is closed at once -----------------------------

const char* close_request = "";  // what the client sends, in one write
int close_read_length = 0;       // how much of it the server reads
// What the server's reader then tells the socket, as the HTTP reader does.
enum class HeadTold { kNothing, kHeadRead, kBodyFollows };
HeadTold close_told = HeadTold::kNothing;

// Reads exactly `close_read_length` bytes, so whatever followed them in the
// client's write is still unread at the close.
void HeadOnlyServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  char head[128] = {};
  for (int got = 0; got < close_read_length;) {
    const int n = _read(socket, head + got, close_read_length - got);
    Check(n > 0, "read the request");
    got += n;
  }
  if (close_told != HeadTold::kNothing)
    SysTcpRequestHeadRead(socket, close_told == HeadTold::kBodyFollows);
  const std::string page(kResponseSize, 'p');
  Check(_write(socket, page.data(), static_cast<int>(page.size())) == static_cast<int>(page.size()),
        "write");
  SysTcpCloseSocket(socket);
  Log(host::TcpLingeringCount() == 0 ? "at-once" : "lingering");
  server_closed = true;
}

void CloseScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", HeadOnlyServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::size_t received = 0;
  int error = 0;
  std::thread client([&] {
    const int fd = Connect();
    send(fd, close_request, std::strlen(close_request), MSG_NOSIGNAL);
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
  Finish();
}

// The socket knows no HTTP: the reader tells it that the head is read and
// whether a body follows; bytes left unread are the socket's own fact.
TEST_F(Tcp, AReadRequestIsClosedAtOnceAndUnreadBytesLinger) {
  const struct {
    const char* request;
    int read_length;
    HeadTold told;
    const char* trace;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18, HeadTold::kHeadRead, "at-once complete no-reset "},
      // a pipelined request is left unread
      {"GET / HTTP/1.0\r\n\r\nGET /next HTTP/1.0\r\n\r\n", 18, HeadTold::kHeadRead,
       "lingering complete no-reset "},
      // all read, but the reader has not found the head's end: more may come
      {"GET / HTTP/1.0\r\nHost: a\r\n", 25, HeadTold::kNothing, "lingering complete no-reset "},
      // the head is read to its end, but announces a body still to come
      {"POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\n", 39, HeadTold::kBodyFollows,
       "lingering complete no-reset "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    close_request = c.request;
    close_read_length = c.read_length;
    close_told = c.told;
    EXPECT_EXIT(host::Boot(CloseScenario, nullptr), ::testing::ExitedWithCode(0),
                std::string("trace: ") + c.trace + "\n");
  }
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
  const std::uint64_t start = kernel::NowMs();
  char byte;
  int bytes = 0;
  while (_read(socket, &byte, 1) == 1) ++bytes;
  const std::uint64_t elapsed = kernel::NowMs() - start;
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

// The deadline bounds waiting, not reading: bytes that came in time are
// read after it, then the stream ends.
void LateReader(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  char data[16] = {};
  Check(_read(socket, data, 1) == 1, "first byte");  // the deadline runs from here
  SysSleep(1500);
  Log(_read(socket, data + 1, sizeof data - 2) > 0 ? data : "lost");
  Log(_read(socket, data, 1) == 0 ? "ended" : "readable");
  SysTcpCloseSocket(socket);
}

void LateReadScenario(void*) {
  UseFreeHttpPort(1);
  SysThreadCreate("server", LateReader, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = Connect();
    send(fd, "hello", 5, MSG_NOSIGNAL);
    char byte;
    recv(fd, &byte, 1, 0);  // until the server closes
    close(fd);
    done = true;
  });
  SleepUntil(done);
  client.join();
  Finish();
}

TEST_F(Tcp, BytesThatCameInTimeAreReadPastTheDeadline) {
  EXPECT_TRACE(LateReadScenario, "hello ended ");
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

// --- reclaiming a thread whose client sent no request head ------------------

// The only thread holds the client's connection; once the grace is over, a
// newcomer cuts it unless the client is not idle: its reader has told the
// socket that the request head is read, bytes it sent wait unread, or the
// thread has answered. (Finding a head's end is the reader's.)
struct IdleCase {
  const char* name;
  const char* chunks[2];  // sent one after the other, each read before the next
  bool head_told;         // once all is read, the thread says the head is read
  bool answer_first;      // the thread writes before it reads
  bool read_late;         // the thread reads only after the newcomer came
  const char* trace;
};
constexpr IdleCase kIdleCases[] = {
    {"silent", {}, false, false, false, "cut served "},
    {"part of a head", {"GET / HTTP/1.0\r\n", "Host: x\r\n"}, false, false, false, "cut served "},
    {"head read", {"GET / HTTP/1.0\r\n", "\r\n"}, true, false, false, "ended refused "},
    {"bytes not read yet", {"GET / HTTP/1.0\r\n"}, false, false, true, "ended refused "},
    {"answered before a head", {}, false, true, false, "ended refused "},
};
const IdleCase* idle_case = nullptr;
constexpr std::uint32_t kTestGraceMs = 100;

std::atomic<int> idle_bytes_read{0};
std::atomic<bool> newcomer_came{false};
std::atomic<bool> client_closed{false};

void IdleServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  if (idle_case->answer_first) Check(_write(socket, "x", 1) == 1, "answer");
  while (idle_case->read_late && !newcomer_came) SysSleep(5);
  int all = 0;
  for (const char* chunk : idle_case->chunks)
    if (chunk != nullptr) all += static_cast<int>(std::strlen(chunk));
  char buffer[64];
  int n;
  while ((n = _read(socket, buffer, sizeof buffer)) > 0) {
    idle_bytes_read += n;
    if (idle_case->head_told && idle_bytes_read == all) SysTcpRequestHeadRead(socket, false);
  }
  Log(client_closed ? "ended" : "cut");
  SysTcpCloseSocket(socket);
  // The newcomer, or the client's last connection.
  socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept again");
  _write(socket, "hi", 2);
  SysTcpCloseSocket(socket);
}

void IdleScenario(void*) {
  UseFreeHttpPort(60);
  host::CurrentOptions().idle_grace_ms = kTestGraceMs;
  SysThreadCreate("server", IdleServer, nullptr, 1024);
  SysSleep(20);
  std::atomic<bool> done{false};
  bool served = false;
  std::thread client([&] {
    const int held = Connect();
    int sent = 0;
    for (const char* chunk : idle_case->chunks) {
      if (chunk == nullptr) break;
      send(held, chunk, std::strlen(chunk), MSG_NOSIGNAL);
      sent += static_cast<int>(std::strlen(chunk));
      for (int i = 0; i < 400 && !idle_case->read_late && idle_bytes_read < sent; ++i) usleep(5000);
    }
    usleep(3 * kTestGraceMs * 1000);
    int newcomer = Connect();
    const timeval limit{5, 0};
    setsockopt(newcomer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    served = recv(newcomer, &byte, 1, 0) == 1 && byte == 'h';
    newcomer_came = true;
    close(newcomer);
    if (!served) {
      client_closed = true;
      close(held);
      // The thread's next client, once the thread is back in accept.
      for (int i = 0; i < 200 && byte != 'h'; ++i) {
        newcomer = Connect();
        setsockopt(newcomer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (recv(newcomer, &byte, 1, 0) != 1) usleep(10000);
        close(newcomer);
      }
    } else {
      close(held);
    }
    done = true;
  });
  SleepUntil(done);
  client.join();
  Log(served ? "served" : "refused");
  Finish();
}

TEST_F(Tcp, ANewcomerCutsOnlyAClientThatSentNoHeadForTheGrace) {
  for (const IdleCase& c : kIdleCases) {
    SCOPED_TRACE(c.name);
    idle_case = &c;
    EXPECT_EXIT(host::Boot(IdleScenario, nullptr), ::testing::ExitedWithCode(0),
                std::string("trace: ") + c.trace + "\n");
  }
}

// --- a client that does not read while a long response is written ----------

// Far more than loopback's socket buffers take from a client that reads
// nothing, so the writer has to wait for room.
constexpr std::size_t kPressedPiece = 1000;
constexpr std::size_t kPressedSize = 16000 * kPressedPiece;

std::atomic<bool> pressed_accepted{false};
std::atomic<bool> pressed_done{false};
bool pressed_whole = false;  // every fwrite and the fclose succeeded

char PressedByte(std::size_t at) { return static_cast<char>('a' + at / kPressedPiece % 26); }

void PressedServer(void*) {
  FileRecord* socket = SysTcpCreateSocket();
  Check(SysTcpAccept(socket, 80) == 0, "accept");
  FILE* stream = _fdopen(socket, "r+b");
  Check(stream != nullptr, "stream");
  pressed_accepted = true;
  char piece[kPressedPiece];
  std::size_t written = 0;
  for (std::size_t at = 0; at < kPressedSize; at += kPressedPiece) {
    std::memset(piece, PressedByte(at), sizeof piece);
    written += std::fwrite(piece, 1, sizeof piece, stream);
  }
  pressed_whole = std::fclose(stream) == 0 && written == kPressedSize;
  SysTcpCloseSocket(socket);
  pressed_done = true;
}

// The server runs from its accept to its first wait without giving up the
// processor, so seeing it accepted but not done from another firmware thread
// means it waits for room to write.
void WaitWhileThePressedServerWrites() {
  for (int i = 0; i < 500 && !pressed_accepted; ++i) SysSleep(10);
  Check(pressed_accepted, "accepted");
  Log(pressed_done ? "never-waited" : "waiting");
}

void SlowReaderScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", PressedServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> read{false};
  std::atomic<bool> done{false};
  std::size_t received = 0;
  bool in_order = true;
  std::thread client([&] {
    const int fd = Connect();
    while (!read) usleep(1000);
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      for (ssize_t i = 0; i < n && in_order; ++i)
        in_order = buffer[i] == PressedByte(received + static_cast<std::size_t>(i));
      received += static_cast<std::size_t>(n);
    }
    close(fd);
    done = true;
  });
  WaitWhileThePressedServerWrites();
  read = true;
  SleepUntil(done);
  client.join();
  for (int i = 0; i < 500 && !pressed_done; ++i) SysSleep(10);
  Log(pressed_whole ? "written" : "write-failed");
  Log(in_order && received == kPressedSize ? "whole" : "damaged");
  Finish();
}

TEST_F(Tcp, AWriteWaitsForASlowReaderAndLosesNothing) {
  EXPECT_TRACE(SlowReaderScenario, "waiting written whole ");
}

// A client that resets the connection while the server waits to write: the
// write fails instead of waiting for ever, and the socket is released.
void VanishingReaderScenario(void*) {
  UseFreeHttpPort();
  SysThreadCreate("server", PressedServer, nullptr, 1024);
  SysSleep(10);
  std::atomic<bool> leave{false};
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = Connect();
    while (!leave) usleep(1000);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    done = true;
  });
  WaitWhileThePressedServerWrites();
  leave = true;
  SleepUntil(done);
  client.join();
  for (int i = 0; i < 500 && !pressed_done; ++i) SysSleep(10);
  Log(!pressed_done ? "hung" : pressed_whole ? "written" : "write-failed");
  for (int i = 0; i < 500 && tcpSocketList != nullptr; ++i) SysSleep(10);
  Log(tcpSocketList == nullptr ? "released" : "kept");
  Finish();
}

TEST_F(Tcp, AReaderThatResetsEndsTheWaitingWrite) {
  EXPECT_TRACE(VanishingReaderScenario, "waiting write-failed released ");
}

// --- more device ports than host listeners -----------------------------------

void AcceptOn(void* argument) {
  FileRecord* socket = SysTcpCreateSocket();
  SysTcpAccept(socket, static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(argument)));
}

// Each device port takes one of the port's four listeners for good, even
// while its host port cannot be bound; a fifth port is refused at once.
void ListenerTableScenario(void*) {
  std::uint16_t ports[5];
  int blockers[5];
  for (int i = 0; i < 5; ++i) {
    // Host ports this process holds itself, so no listener binds them and
    // nothing else on the machine is disturbed.
    blockers[i] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    Check(bind(blockers[i], reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              listen(blockers[i], 1) == 0 &&
              getsockname(blockers[i], reinterpret_cast<sockaddr*>(&at), &length) == 0,
          "take a port");
    ports[i] = ntohs(at.sin_port);
  }
  for (int i = 0; i < 4; ++i)
    SysThreadCreate("waiter", AcceptOn, reinterpret_cast<void*>(std::uintptr_t{ports[i]}), 1024);
  SysSleep(20);
  Log(CountInState(kTcpListen) == 4 ? "four-waiting" : "not-waiting");
  FileRecord* fifth = SysTcpCreateSocket();
  Log(SysTcpAccept(fifth, ports[4]) == -1 ? "fifth-refused" : "fifth-accepted");
  Log(SysTcpCloseSocket(fifth) == 0 ? "closed" : "not-closed");
  Finish();
}

TEST_F(Tcp, AFifthDevicePortFindsNoListener) {
  EXPECT_TRACE(ListenerTableScenario, "four-waiting fifth-refused closed ");
}

}  // namespace
