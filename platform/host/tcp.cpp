// TCP sockets over host sockets: the port's primitives under the device's
// socket rules (platform/services/tcp_socket.h).
//
// The port opens one host listener per device port with the first accept
// and keeps it for the life of the program (re-binding a port that holds
// many closed connections is slow). Connections the host completes are taken
// as soon as the port runs (by the event loop on the listener's input, or by
// a thread coming to wait) and given to the rules, which hand them to the
// waiters in order, hold them for an idle client's thread or reset them.
//
// Past its deadline a connection's reads still deliver what had arrived by
// then, and then end as at the end of the stream, so a client that keeps
// sending cannot hold the thread.
//
// A lingering close shuts the sending side down and lets the state machine
// thread "tcpsm" drain what the client still sends until it closes too (or a
// short time has passed): a host socket closed with unread input is reset,
// and the client would lose the response it has not read yet.
//
// Writes leave with MSG_MORE, so the host sends the response with the FIN
// of the close, one packet instead of two; what a thread leaves unsent is
// pushed before it waits for its client and whenever the idle thread runs.
#include "torva/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "../services/tcp_socket.h"
#include "access_log.h"
#include "netif_backend.h"
#include "port_io.h"
#include "port_kernel.h"
#include "torva/heap.h"

// Small fields sit in what would be padding: the block is heap per connection.
struct TcpSocketPort {
  services::TcpSocketCore core;  // first: the rules' part
  int fd = -1;
  host::Watch watch;
  int arrived_by_deadline = -1;     // bytes still readable once past it; -1 not yet
  ThreadRecord* blocked = nullptr;  // its thread, while in Block() for a connection
  bool unpushed = false;            // bytes sent with MSG_MORE that the host still holds
  bool read_drained = false;        // the last read got less than asked: nothing was left
  TcpSocketRecord* next_lingering = nullptr;
  std::uint64_t linger_until = 0;
  host::AccessEntry* access = nullptr;  // --access-log's record of the connection
};
static_assert(std::is_standard_layout_v<TcpSocketPort> && offsetof(TcpSocketPort, core) == 0);

namespace {

constexpr std::uint16_t kHttpDevicePort = 80;
constexpr int kListenBacklog = 16;
constexpr int kStateMachinePriority = 32;
constexpr std::size_t kStateMachineStack = 1024;
constexpr std::uint64_t kLingerMs = 3000;  // how long a closing socket drains
// Short, as the state machine runs above the service threads: a round takes
// two system calls per socket and holds every service thread meanwhile (at
// 20 000 closes a second, 10 ms rounds cost over a millisecond each).
constexpr std::uint32_t kLingerPollMs = 2;
constexpr std::uint32_t kListenRetryMs = 1000;

// The host's side of a listener of the rules', at the same index.
struct Listener {
  int fd = -1;
  host::Watch watch;
  std::uint32_t address = 0;  // the host address it is bound to; 0 any
  bool complained = false;
};

Listener listeners[services::kTcpMaxListeners];
std::uint16_t picked_http_port = 0;  // --http-port 0: chosen once, then kept

services::TcpListener& CoreOf(const Listener& l) {
  return services::TcpListeners()[&l - listeners];
}

Listener& HostOf(const services::TcpListener& l) {
  return listeners[&l - services::TcpListeners()];
}

TcpSocketPort& PortOf(TcpSocketRecord* record) { return *record->port; }

ThreadRecord* state_machine = nullptr;
bool state_machine_idle = false;
TcpSocketRecord* lingering = nullptr;

int TcpDeviceRead(FileRecord* file, void* buffer, int size);
int TcpDeviceWrite(FileRecord* file, const void* buffer, int size);
int TcpDeviceClose(FileRecord* file) { return SysTcpCloseSocket(file); }
int TcpDeviceIoctl(DeviceRecord*, int, void*) { return -1; }
long TcpDeviceSize(FileRecord*) { return -1; }

// Sockets are handed out by SysTcpCreateSocket, never opened by name, so
// this device is not in the registry.
// clang-format off
DeviceRecord tcp_device{
    nullptr, "tcp", 0, 0, 0, nullptr, nullptr,
    nullptr,  // init
    TcpDeviceIoctl, TcpDeviceRead, TcpDeviceWrite,
    nullptr,  // open: sockets come from SysTcpCreateSocket
    TcpDeviceClose, TcpDeviceSize};
// clang-format on

bool IsSocket(const FileRecord* file) {
  return file != nullptr && file != kInvalidFile && file->device == &tcp_device;
}

TcpSocketRecord* RecordOf(FileRecord* file) { return services::TcpRecordOf(file); }

int CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// A listening host socket on the device port's host port; picks and keeps
// the HTTP port when it is 0.
int BindListener(std::uint16_t device_port) {
  const std::uint16_t host_port = host::TcpHostPort(device_port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = host::Backend().ListenAddress();
  sin.sin_port = htons(host_port);
  // Accepted connections inherit TCP_NODELAY: the stream collects a response
  // into segments, and each flush goes out at once.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      host::Backend().PrepareSocket(fd) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(fd, kListenBacklog) != 0)
    return CloseKeepingErrno(fd);
  if (host_port == 0 && device_port == kHttpDevicePort) {
    socklen_t length = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
      return CloseKeepingErrno(fd);
    picked_http_port = ntohs(sin.sin_port);
  }
  return fd;
}

void ListenerInput(host::Watch& watch);

int OpenListener(Listener& l) {
  const std::uint16_t device_port = CoreOf(l).port;
  l.fd = BindListener(device_port);
  if (l.fd < 0) {
    if (!l.complained) {
      std::fprintf(stderr, "torva: cannot listen on host port %u for device port %u: %s\n",
                   host::TcpHostPort(device_port), device_port, std::strerror(errno));
      l.complained = true;
    }
    return -1;
  }
  l.complained = false;
  l.address = host::Backend().ListenAddress();
  l.watch.fd = l.fd;
  l.watch.on_input = ListenerInput;
  if (host::WatchAdd(l.watch) != 0) {
    close(l.fd);
    l.fd = -1;
    return -1;
  }
  return 0;
}

// The transport's primitives for the rules.

// The arrival becomes the socket's connection.
void Attach(TcpSocketRecord* record, const services::TcpArrival& arrival) {
  TcpSocketPort& p = PortOf(record);
  const auto fd = static_cast<int>(arrival.handle);
  p.fd = fd;
  p.watch.fd = fd;
  record->remote_address = arrival.address;
  record->remote_port = arrival.port;
  const Listener& l = HostOf(*services::TcpListenerFor(ntohs(record->local_port)));
  record->local_address = l.address;
  if (l.address == htonl(INADDR_ANY)) {  // only the connection knows which address it reached
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      record->local_address = local.sin_addr.s_addr;
  }
  p.access = host::AccessLogBegin(arrival.address, ntohs(arrival.port));
  if (p.blocked != nullptr) kernel::Wake(p.blocked);
}

void Reset(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

void ResetArrival(const services::TcpArrival& arrival) { Reset(static_cast<int>(arrival.handle)); }

// A last read that came back short has already looked; otherwise a look
// costs a call but no packet.
bool Unread(TcpSocketRecord* record) {
  const TcpSocketPort& p = PortOf(record);
  if (p.fd < 0 || p.read_drained) return false;
  char byte;
  return recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A thread waiting in a read wakes once its watch goes.
void Cut(TcpSocketRecord* record) {
  TcpSocketPort& p = PortOf(record);
  if (p.watch.registered) host::WatchRemove(p.watch);
}

void ExpireAt(std::uint64_t) {
  if (state_machine_idle) kernel::Wake(state_machine);  // it expires the held at their time
}

constexpr services::TcpTransport kTransport = {Attach, ResetArrival, Unread, Cut, ExpireAt};

// Takes one connection that has arrived: the first waiter gets it; with
// nobody waiting it is held for a thread whose idle client is cut, or else
// reset at once. False once nothing more has arrived.
bool AcceptOne(Listener& l) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    const services::TcpArrival arrival{static_cast<std::uintptr_t>(fd), peer.sin_addr.s_addr,
                                       peer.sin_port};
    services::TcpArrived(CoreOf(l), arrival, kernel::NowMs());
    return true;
  }
}

// Takes everything that has arrived, so no connection waits beyond the
// waiting sockets. Handing over only makes a waiter ready; nothing blocks.
void Pump(Listener& l) {
  while (AcceptOne(l)) {
  }
}

// The event loop's part, for whatever arrives while every waiter sleeps.
void ListenerInput(host::Watch& watch) {
  for (Listener& l : listeners) {
    if (&l.watch == &watch) Pump(l);
  }
}

// Releases the socket; a list walk that is pinned keeps its memory a while.
void Release(TcpSocketRecord* record) {
  if (record->port->fd >= 0) close(record->port->fd);
  record->port->fd = -1;
  services::TcpReleaseRecord(record);
}

// Reads and discards what the client still sends. True once the client has
// closed its side (or the connection is gone).
bool Drained(TcpSocketRecord* record) {
  char scratch[1024];
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = recv(record->port->fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;  // a client that keeps sending gets the next round
}

void StateMachine(void*) {
  SysThreadSetPriority(kStateMachinePriority);
  for (;;) {
    const std::uint64_t now = kernel::NowMs();
    const std::uint64_t next_expiry = services::TcpExpireHeld(now);
    if (lingering == nullptr) {
      state_machine_idle = true;
      kernel::Block(next_expiry);
      state_machine_idle = false;
      continue;
    }
    for (TcpSocketRecord** link = &lingering; *link != nullptr;) {
      TcpSocketRecord* record = *link;
      if (Drained(record) || now >= record->port->linger_until) {
        *link = record->port->next_lingering;
        Release(record);
      } else {
        link = &record->port->next_lingering;
      }
    }
    // Under load closes come in a stream: collecting them for one poll
    // period costs one switch per period instead of one per close.
    SysSleep(kLingerPollMs);
  }
}

bool StateMachineRunning() {
  if (state_machine != nullptr || !kernel::Booted()) return true;
  state_machine = SysThreadCreate("tcpsm", StateMachine, nullptr, kStateMachineStack);
  return state_machine != nullptr;
}

void Linger(TcpSocketRecord* record) {
  record->state = kTcpFinWait1;
  record->port->linger_until = kernel::NowMs() + kLingerMs;
  record->port->next_lingering = lingering;
  lingering = record;
  if (state_machine_idle) kernel::Wake(state_machine);
}

// A connection joins the event loop's set only when it first has to wait:
// a request that has arrived whole and a response that fits the send buffer
// need no readiness, so most connections never register at all.
bool Watched(TcpSocketPort& p) { return host::WatchAdd(p.watch) == 0; }

// Sends what the host holds for the connection now (TCP_NODELAY pushes).
void Push(TcpSocketPort& p) {
  if (!p.unpushed || p.fd < 0) return;
  p.unpushed = false;
  const int on = 1;
  setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The idle thread's part: whatever a thread sent and left before waiting
// goes out (a thread that waits for the client pushes first itself).
// A connection closed at once keeps its descriptor until the closing thread
// waits in accept again, or the event loop runs: the FIN is the client's cue
// to connect again, and a connection that came while no thread waited would
// be refused.
constexpr std::size_t kMaxDeferredCloses = 8;
int deferred_closes[kMaxDeferredCloses];
std::size_t deferred_close_count = 0;

void CloseDeferred() {
  for (std::size_t i = 0; i < deferred_close_count; ++i) close(deferred_closes[i]);
  deferred_close_count = 0;
}

void ReleaseClosingLater(TcpSocketRecord* record) {
  if (record->port->fd >= 0 && deferred_close_count < kMaxDeferredCloses) {
    deferred_closes[deferred_close_count++] = record->port->fd;
    record->port->fd = -1;
  }
  Release(record);
}

void PushAll() {
  CloseDeferred();
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next) Push(*r->port);
}

bool PastDeadline(const TcpSocketPort& p) {
  return services::TcpPastDeadline(p.core, kernel::NowMs());
}

// Past the deadline: what the host holds for the connection when that is
// first seen, and no more, so a client that keeps sending cannot hold the
// thread; then the end of the stream.
int ReadArrived(TcpSocketPort& p, void* buffer, int size) {
  if (p.arrived_by_deadline < 0 && ioctl(p.fd, FIONREAD, &p.arrived_by_deadline) != 0)
    p.arrived_by_deadline = 0;
  if (p.arrived_by_deadline == 0) return 0;
  const int wanted = size < p.arrived_by_deadline ? size : p.arrived_by_deadline;
  const ssize_t n = recv(p.fd, buffer, static_cast<std::size_t>(wanted), MSG_DONTWAIT);
  if (n <= 0) {
    p.arrived_by_deadline = 0;
    return 0;
  }
  p.arrived_by_deadline -= static_cast<int>(n);
  p.read_drained = false;
  return static_cast<int>(n);
}

int TcpDeviceRead(FileRecord* file, void* buffer, int size) {
  TcpSocketRecord* record = RecordOf(file);
  if (record == nullptr || size < 0 || record->port->fd < 0) return -1;
  TcpSocketPort& p = *record->port;
  if (size == 0) return 0;
  services::TcpArmDeadline(p.core, kernel::NowMs());
  for (;;) {
    if (PastDeadline(p)) return ReadArrived(p, buffer, size);
    const ssize_t n = recv(p.fd, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      // A TCP read returns short only once it has taken all the host held;
      // the client's end of stream may have come with its last bytes, and
      // the socket's state says so at once (as lwIP's does on the board).
      p.read_drained = n < size;
      char next;
      if (p.read_drained && record->state == kTcpEstablished &&
          recv(p.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        record->state = kTcpCloseWait;
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (record->state == kTcpEstablished) record->state = kTcpCloseWait;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    Push(p);
    p.read_drained = false;  // bytes may come while it waits
    if (!Watched(p) || host::WaitReadable(p.watch, p.core.read_deadline) != 0) {
      if (PastDeadline(p)) return ReadArrived(p, buffer, size);
      return -1;
    }
  }
}

// Every write leaves with MSG_MORE: the host holds a segment that is not
// full until the next write, the close (the FIN then rides on the
// response's last segment, one packet instead of two) or a push: before the
// thread waits for the client, or when the idle thread runs.
int Send(TcpSocketRecord* record, const void* buffer, int size) {
  if (record == nullptr || size < 0 || record->port->fd < 0) return -1;
  TcpSocketPort& p = *record->port;
  services::TcpAnswering(record);
  const auto* data = static_cast<const char*>(buffer);
  int sent = 0;
  while (sent < size) {
    const ssize_t n = send(p.fd, data + sent, static_cast<std::size_t>(size - sent),
                           MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
    if (n > 0) {
      sent += static_cast<int>(n);
      p.unpushed = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Push(p);
      if (!Watched(p) || host::WaitWritable(p.watch, 0) != 0) break;
    } else {
      break;  // reset or shut down by the client
    }
  }
  host::AccessLogSent(p.access, sent);
  return sent > 0 ? sent : -1;
}

int TcpDeviceWrite(FileRecord* file, const void* buffer, int size) {
  return Send(RecordOf(file), buffer, size);
}

}  // namespace

namespace host {

std::uint16_t TcpHostPort(std::uint16_t device_port) {
  if (device_port != kHttpDevicePort) return device_port;
  return picked_http_port != 0 ? picked_http_port : CurrentOptions().http_port;
}

int TcpCheckHttpPort() {
  const int fd = BindListener(kHttpDevicePort);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int TcpLingeringCount() {
  int count = 0;
  for (TcpSocketRecord* r = lingering; r != nullptr; r = r->port->next_lingering) ++count;
  return count;
}

}  // namespace host

FileRecord* SysTcpCreateSocket() {
  if (!StateMachineRunning()) return nullptr;
  static bool pushing = false;
  if (!pushing) {  // the socket layer's start: its settings are read once
    host::AddLoopHook(PushAll);
    services::TcpUseTransport(&kTransport, &tcp_device);
    const host::Options& options = host::CurrentOptions();
    services::TcpConfigure({options.request_timeout_s, options.idle_grace_ms});
    pushing = true;
  }
  TcpSocketRecord* record = services::TcpCreateRecord(sizeof(TcpSocketPort));
  if (record == nullptr) return nullptr;
  new (record->port) TcpSocketPort{};
  return &record->file;
}

int SysTcpAccept(FileRecord* socket, std::uint16_t port) {
  TcpSocketRecord* record = RecordOf(socket);
  if (record == nullptr || record->state != kTcpClosed || port == 0) return -1;
  services::TcpListener* core = services::TcpListenerFor(port);
  if (core == nullptr) return -1;
  Listener* l = &HostOf(*core);
  TcpSocketPort& p = *record->port;
  services::TcpListen(record, *core);
  // The listener is only serviced while threads run, so connections can be
  // waiting in it. If nobody waited, they came while nobody waited and are
  // refused; otherwise they are due to the waiters, perhaps to this socket,
  // and handing them over here spares a switch to the event loop and back.
  // One is enough then: looking for a second costs a call that under load
  // mostly finds nothing, and any left is seen by the next thread that comes
  // to wait or by the event loop (each arrival renews the listener's edge,
  // and the loop takes all there is).
  const bool nobody_waited = core->first == nullptr;
  const bool listening = l->fd >= 0;
  if (nobody_waited && listening) Pump(*l);
  services::TcpWait(record, *core, kernel::NowMs());  // a held newcomer is handed over here
  CloseDeferred();  // now a client that connects again finds this thread waiting
  if (!nobody_waited && listening) AcceptOne(*l);
  while (!p.core.connected) {
    if (l->fd < 0 && OpenListener(*l) != 0) {
      SysSleep(kListenRetryMs);  // the port is taken: try again, as a client is awaited
      continue;
    }
    p.blocked = SysThreadCurrent();
    kernel::Block(0);
    p.blocked = nullptr;
  }
  record->state = kTcpEstablished;
  return 0;
}

int SysTcpCloseSocket(FileRecord* socket) {
  TcpSocketRecord* record = RecordOf(socket);
  if (record == nullptr) return -1;
  TcpSocketPort& p = *record->port;
  if (record->state == kTcpListen || record->state == kTcpFinWait1) return -1;  // in use / closing
  if (p.fd < 0) {
    Release(record);
    return 0;
  }
  host::AccessLogEnd(p.access);
  if (p.watch.registered) host::WatchRemove(p.watch);
  // A close the rules let go at once is closed now; any other waits for the
  // state machine's next round (a client reading the response has not
  // closed yet, so draining now would only cost a call). Either way the FIN
  // joins the response's last bytes, which the host still holds.
  p.unpushed = false;
  const bool client_closed = record->state == kTcpCloseWait;
  if (state_machine == nullptr || services::TcpClosesAtOnce(record, client_closed)) {
    ReleaseClosingLater(record);
  } else {
    shutdown(p.fd, SHUT_WR);
    Linger(record);
  }
  return 0;
}

namespace {

// The access log's side of what the HTTP server tells a socket.
host::AccessEntry* AccessOf(FileRecord* socket) {
  return IsSocket(socket) ? static_cast<TcpSocketRecord*>(socket->control)->port->access : nullptr;
}

constexpr TcpRequestLog kAccessLogHooks = {
    [](FileRecord* socket, const char* line) {
      host::AccessLogRequestLine(AccessOf(socket), line);
    },
    [](FileRecord* socket, int code) { host::AccessLogStatus(AccessOf(socket), code); },
};

}  // namespace

const TcpRequestLog* tcpRequestLog = nullptr;

namespace host {

void TcpLogRequests() { tcpRequestLog = &kAccessLogHooks; }

}  // namespace host
