// TCP sockets over host sockets, with the device's listening rules.
//
// A socket that waits in SysTcpAccept is the device's listening socket, and
// there is no accept queue beyond the waiting sockets. The port opens one host
// listener per device port with the first accept and keeps it for the life of
// the program (re-binding a port that holds many closed connections is slow).
// Connections the host completes are accepted as soon as the port runs (by
// the event loop on the listener's input, or by a thread coming to wait) and
// handed to the waiters in order; one that arrives while none waits is reset,
// so the client sees the refusal as a reset.
//
// Every connection has one read deadline (--request-timeout, from the first
// read on, so a request held back for low memory does not use it up). It
// bounds waiting for bytes that have not come: once it has passed, reads
// still deliver what had arrived by then, and then end as at the end of the
// stream.
//
// With four threads and no queue, a few silent clients would hold the whole
// service. So when a connection arrives while nobody waits, the oldest
// connection whose client has sent no complete request head for the grace
// (--idle-grace) is cut as its deadline would cut it, and the newcomer is
// held for that thread's next accept (reset if it does not come back soon).
//
// Closing a connection whose client may still send (unread bytes, a read
// that did not end at the blank line of a request head, or a head that
// announces a body) shuts the sending side down and lets the state machine
// thread "tcpsm" drain what the client still sends until it closes too (or a
// short time has passed): a host socket closed with unread input is reset,
// and the client would lose the response it has not read yet. One whose
// request was read to its end with nothing left, or whose client has closed,
// is closed at once: nothing unread means no reset.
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

#include "access_log.h"
#include "netif_backend.h"
#include "port_io.h"
#include "port_kernel.h"
#include "torva/heap.h"

// Small fields sit in what would be padding: the block is heap per connection.
struct TcpSocketPort {
  int fd = -1;
  host::Watch watch;
  std::uint64_t read_deadline = 0;         // NowMs() value; 0 none
  bool deadline_armed = false;             // set by the first read
  int arrived_by_deadline = -1;            // bytes still readable once past it; -1 not yet
  ThreadRecord* blocked = nullptr;         // its thread, while in Block() for a connection
  TcpSocketRecord* next_waiter = nullptr;  // the listener's queue
  bool connected = false;                  // a connection was handed over
  bool head_read = false;                  // the reader has read the request head
  bool body_follows = false;               // and the head announces a body
  bool unpushed = false;                   // bytes sent with MSG_MORE that the host still holds
  bool read_drained = false;               // the last read got less than asked: nothing was left
  TcpSocketRecord* next_lingering = nullptr;
  std::uint64_t linger_until = 0;
  host::AccessEntry* access = nullptr;  // --access-log's record of the connection
  std::uint64_t connected_at = 0;       // NowMs() at the hand-over
  std::uint64_t hand_over = 0;          // its place in the order of hand-overs (ms are too coarse)
  bool head_seen = false;               // the request head was read, or the thread wrote
  bool reclaimed = false;               // cut for a newcomer
};

TcpSocketRecord* tcpSocketList = nullptr;

namespace {

constexpr std::uint16_t kHttpDevicePort = 80;
constexpr int kListenBacklog = 16;
constexpr int kMaxListeners = 4;
constexpr int kStateMachinePriority = 32;
constexpr std::size_t kStateMachineStack = 1024;
constexpr std::uint64_t kLingerMs = 3000;  // how long a closing socket drains
// Short, as the state machine runs above the service threads: a round takes
// two system calls per socket and holds every service thread meanwhile (at
// 20 000 closes a second, 10 ms rounds cost over a millisecond each).
constexpr std::uint32_t kLingerPollMs = 2;
constexpr std::uint32_t kListenRetryMs = 1000;
// A newcomer held for a reclaimed thread waits this long at most; the thread
// normally comes back within milliseconds (unless it waits for heap).
constexpr std::uint64_t kHeldMs = 2000;
constexpr int kMaxHeld = 8;

// One heap block per socket: the record the diagnostic pages read and the
// port's part.
struct SocketBlock {
  TcpSocketRecord record;
  TcpSocketPort port;
};
static_assert(offsetof(SocketBlock, record) == 0);

// A connection accepted while every thread was busy, held for a thread whose
// idle client is cut: at once when one has been idle for the grace, or else
// when the oldest idle one reaches it.
struct Held {
  int fd;
  sockaddr_in peer;
  std::uint64_t until;  // cut: reset after this NowMs(); not yet: cut then, or reset
  bool cut;             // a thread's idle client has been cut for it
};

struct Listener {
  std::uint16_t device_port = 0;  // 0: unused
  int fd = -1;
  host::Watch watch;
  std::uint32_t address = 0;         // the host address it is bound to; 0 any
  TcpSocketRecord* first = nullptr;  // waiters, in the order they came
  TcpSocketRecord* last = nullptr;
  bool complained = false;
  Held held[kMaxHeld];  // oldest first
  int held_count = 0;
};

Listener listeners[kMaxListeners];
std::uint16_t picked_http_port = 0;  // --http-port 0: chosen once, then kept
std::uint64_t hand_overs = 0;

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

TcpSocketRecord* RecordOf(FileRecord* file) {
  if (!IsSocket(file)) {
    errno = EBADF;
    return nullptr;
  }
  return static_cast<TcpSocketRecord*>(file->control);
}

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
  l.fd = BindListener(l.device_port);
  if (l.fd < 0) {
    if (!l.complained) {
      std::fprintf(stderr, "torva: cannot listen on host port %u for device port %u: %s\n",
                   host::TcpHostPort(l.device_port), l.device_port, std::strerror(errno));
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

Listener* ListenerFor(std::uint16_t device_port) {
  Listener* unused = nullptr;
  for (Listener& l : listeners) {
    if (l.device_port == device_port) return &l;
    if (l.device_port == 0 && unused == nullptr) unused = &l;
  }
  if (unused != nullptr) unused->device_port = device_port;
  return unused;
}

void Enqueue(Listener& l, TcpSocketRecord* record) {
  record->port->next_waiter = nullptr;
  if (l.last != nullptr)
    l.last->port->next_waiter = record;
  else
    l.first = record;
  l.last = record;
}

TcpSocketRecord* Dequeue(Listener& l) {
  TcpSocketRecord* record = l.first;
  l.first = record->port->next_waiter;
  if (l.first == nullptr) l.last = nullptr;
  record->port->next_waiter = nullptr;
  return record;
}

void HandOver(const Listener& l, TcpSocketRecord* record, int fd, const sockaddr_in& peer) {
  TcpSocketPort& p = *record->port;
  p.fd = fd;
  p.watch.fd = fd;
  p.connected = true;
  p.connected_at = kernel::NowMs();
  p.hand_over = ++hand_overs;
  record->remote_address = peer.sin_addr.s_addr;
  record->remote_port = peer.sin_port;
  record->local_address = l.address;
  if (l.address == htonl(INADDR_ANY)) {  // only the connection knows which address it reached
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      record->local_address = local.sin_addr.s_addr;
  }
  p.access = host::AccessLogBegin(peer.sin_addr.s_addr, ntohs(peer.sin_port));
  if (p.blocked != nullptr) kernel::Wake(p.blocked);
}

void Reset(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// True when the connection's client is not idle: its request head has been
// read, its thread has written, or bytes it sent wait unread (its thread may
// be ready to read them, or wait for heap).
bool HeadSent(TcpSocketPort& p) {
  if (p.head_seen) return true;
  char byte;
  return recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The oldest connection on the listener's port whose client has sent no whole
// head for the grace, or null.
TcpSocketRecord* OldestIdle(const Listener& l, std::uint64_t now, std::uint64_t grace) {
  TcpSocketRecord* oldest = nullptr;
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next) {
    TcpSocketPort& p = *r->port;
    if (r->state != kTcpEstablished || !p.connected || p.reclaimed || p.fd < 0 ||
        r->local_port != htons(l.device_port) || now - p.connected_at < grace)
      continue;
    if (oldest != nullptr && p.hand_over > oldest->port->hand_over) continue;
    if (!HeadSent(p)) oldest = r;
  }
  return oldest;
}

// Cuts the oldest connection idle for the grace, exactly as its deadline
// would: reads end, a thread waiting in one wakes up. False when none is.
bool CutOldestIdle(const Listener& l, std::uint64_t now, std::uint64_t grace) {
  TcpSocketRecord* victim = OldestIdle(l, now, grace);
  if (victim == nullptr) return false;
  TcpSocketPort& p = *victim->port;
  p.reclaimed = true;
  p.deadline_armed = true;
  p.read_deadline = now;
  if (p.watch.registered) host::WatchRemove(p.watch);
  return true;
}

// Holds the newcomer `fd` for the thread of an idle client: cut at once when
// one has been idle for the grace, or else when the oldest idle one reaches
// it (a request that comes just after silent clients connected is not lost).
// False when every thread's client has sent its head: the newcomer is reset.
bool Reclaim(Listener& l, int fd, const sockaddr_in& peer) {
  const std::uint32_t grace = host::CurrentOptions().idle_grace_ms;
  if (grace == 0 || l.held_count == kMaxHeld) return false;
  const std::uint64_t now = kernel::NowMs();
  if (CutOldestIdle(l, now, grace)) {
    l.held[l.held_count++] = Held{fd, peer, now + kHeldMs, true};
  } else {
    const TcpSocketRecord* idle = OldestIdle(l, now, 0);
    if (idle == nullptr) return false;
    l.held[l.held_count++] = Held{fd, peer, idle->port->connected_at + grace, false};
  }
  if (state_machine_idle) kernel::Wake(state_machine);  // it cuts or resets at `until`
  return true;
}

// Gives held connections to the waiters, oldest first.
void HandHeld(Listener& l) {
  int given = 0;
  while (given < l.held_count && l.first != nullptr) {
    const Held& h = l.held[given++];
    HandOver(l, Dequeue(l), h.fd, h.peer);
  }
  if (given == 0) return;
  l.held_count -= given;
  std::memmove(l.held, l.held + given, static_cast<std::size_t>(l.held_count) * sizeof(Held));
}

// Held connections at their time: one still waiting for an idle client to
// reach the grace cuts it now, or is reset when none has; one whose thread
// did not come back in time is reset. The next such time, or 0 when none is
// held.
std::uint64_t ExpireHeld(std::uint64_t now) {
  const std::uint32_t grace = host::CurrentOptions().idle_grace_ms;
  std::uint64_t next = 0;
  for (Listener& l : listeners) {
    int kept = 0;
    for (int i = 0; i < l.held_count; ++i) {
      Held& h = l.held[i];
      if (h.until <= now && !h.cut && CutOldestIdle(l, now, grace)) {
        h.cut = true;
        h.until = now + kHeldMs;
      }
      if (h.until <= now) {
        Reset(h.fd);
        continue;
      }
      if (next == 0 || l.held[i].until < next) next = l.held[i].until;
      l.held[kept++] = l.held[i];
    }
    l.held_count = kept;
  }
  return next;
}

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
    if (l.first != nullptr) {
      HandOver(l, Dequeue(l), fd, peer);
    } else if (!Reclaim(l, fd, peer)) {
      Reset(fd);
    }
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

void Link(TcpSocketRecord* record) {
  record->next = tcpSocketList;
  tcpSocketList = record;
}

void Unlink(TcpSocketRecord* record) {
  for (TcpSocketRecord** link = &tcpSocketList; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

// Releases the socket; a list walk that is pinned keeps its memory a while.
void Release(TcpSocketRecord* record) {
  if (record->port->fd >= 0) close(record->port->fd);
  record->port->fd = -1;
  Unlink(record);
  kernel::ReleaseRecord(record);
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
    const std::uint64_t next_expiry = ExpireHeld(now);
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

// True when the client has sent nothing the firmware did not read, or has
// closed.
bool NothingUnread(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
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

void ArmDeadline(TcpSocketPort& p) {
  if (p.deadline_armed) return;
  p.deadline_armed = true;
  const std::uint32_t timeout_s = host::CurrentOptions().request_timeout_s;
  p.read_deadline = timeout_s != 0 ? kernel::NowMs() + timeout_s * 1000ull : 0;
}

bool PastDeadline(const TcpSocketPort& p) {
  return p.read_deadline != 0 && kernel::NowMs() >= p.read_deadline;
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
  ArmDeadline(p);
  for (;;) {
    if (PastDeadline(p)) return ReadArrived(p, buffer, size);
    const ssize_t n = recv(p.fd, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      // A TCP read returns short only once it has taken all the host held.
      p.read_drained = n < size;
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (record->state == kTcpEstablished) record->state = kTcpCloseWait;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    Push(p);
    if (!Watched(p) || host::WaitReadable(p.watch, p.read_deadline) != 0) {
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
  p.head_seen = true;  // the firmware answers: its client is no longer idle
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
  if (!pushing) {
    host::AddLoopHook(PushAll);
    pushing = true;
  }
  void* block = SysHeapAllocClear(sizeof(SocketBlock));
  if (block == nullptr) return nullptr;
  auto* b = new (block) SocketBlock{};
  TcpSocketRecord* record = &b->record;
  record->state = kTcpClosed;
  record->file = FileRecord{nullptr, &tcp_device, record};
  record->port = &b->port;
  Link(record);
  return &record->file;
}

int SysTcpAccept(FileRecord* socket, std::uint16_t port) {
  TcpSocketRecord* record = RecordOf(socket);
  if (record == nullptr || record->state != kTcpClosed || port == 0) return -1;
  Listener* l = ListenerFor(port);
  if (l == nullptr) return -1;
  TcpSocketPort& p = *record->port;
  record->state = kTcpListen;
  record->local_address = 0;
  record->local_port = htons(port);
  // The listener is only serviced while threads run, so connections can be
  // waiting in it. If nobody waited, they came while nobody waited and are
  // refused; otherwise they are due to the waiters, perhaps to this socket,
  // and handing them over here spares a switch to the event loop and back.
  // One is enough then: looking for a second costs a call that under load
  // mostly finds nothing, and any left is seen by the next thread that comes
  // to wait or by the event loop (each arrival renews the listener's edge,
  // and the loop takes all there is).
  const bool nobody_waited = l->first == nullptr;
  const bool listening = l->fd >= 0;
  if (nobody_waited && listening) Pump(*l);
  Enqueue(*l, record);
  CloseDeferred();  // now a client that connects again finds this thread waiting
  HandHeld(*l);
  if (!nobody_waited && listening) AcceptOne(*l);
  while (!p.connected) {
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
  // A client whose end of stream was read has nothing more to send, and one
  // whose request head was read, with no body announced and nothing unread
  // after it, sends no more (a look costs no packet, where the shutdown sends
  // one; a last read that came back short has already looked): both are
  // closed at once. Any other waits for the state machine's next
  // round (a client reading the response has not closed yet, so draining now
  // would only cost a call). Either way the FIN joins the response's last
  // bytes, which the host still holds.
  p.unpushed = false;
  const bool client_closed = record->state == kTcpCloseWait;
  const bool sends_no_more =
      p.head_read && !p.body_follows && (p.read_drained || NothingUnread(p.fd));
  if (client_closed || state_machine == nullptr || sends_no_more) {
    ReleaseClosingLater(record);
  } else {
    shutdown(p.fd, SHUT_WR);
    Linger(record);
  }
  return 0;
}

void SysTcpRequestHeadRead(FileRecord* socket, bool body_follows) {
  if (!IsSocket(socket)) return;  // a stream on another device
  TcpSocketPort& p = *static_cast<TcpSocketRecord*>(socket->control)->port;
  p.head_read = true;
  p.body_follows = body_follows;
  p.head_seen = true;  // the client has sent its head: it is not idle
}

namespace {

// The access log's side of what the HTTP server tells a socket.
host::AccessEntry* AccessOf(FileRecord* socket) {
  return IsSocket(socket) ? static_cast<TcpSocketRecord*>(socket->control)->port->access : nullptr;
}

constexpr TcpRequestLog kAccessLogHooks = {
    [](FileRecord* socket, const char* line) { host::AccessLogRequestLine(AccessOf(socket), line); },
    [](FileRecord* socket, int code) { host::AccessLogStatus(AccessOf(socket), code); },
};

}  // namespace

const TcpRequestLog* tcpRequestLog = nullptr;

namespace host {

void TcpLogRequests() { tcpRequestLog = &kAccessLogHooks; }

}  // namespace host
