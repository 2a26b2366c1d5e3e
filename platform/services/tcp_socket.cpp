// The device's TCP socket rules (tcp_socket.h), over the port's primitives.
#include "tcp_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "../kernel/kernel_port.h"
#include "torva/heap.h"

TcpSocketRecord* tcpSocketList = nullptr;

namespace services {

namespace {

// A newcomer held for a reclaimed thread waits this long at most; the thread
// normally comes back within milliseconds (unless it waits for heap).
constexpr std::uint64_t kHeldMs = 2000;

const TcpTransport* transport = nullptr;
DeviceRecord* device = nullptr;  // the port's, for its sockets' handles
TcpSettings settings;
TcpListener listeners[kTcpMaxListeners];
std::uint64_t hand_overs = 0;

constexpr std::uint16_t NetworkOrder(std::uint16_t value) {
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

// The record first, then the port's part, aligned for anything.
constexpr std::size_t kPortOffset = (sizeof(TcpSocketRecord) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

TcpSocketRecord* Dequeue(TcpListener& l) {
  TcpSocketRecord* record = l.first;
  TcpSocketCore& c = CoreOf(record);
  l.first = c.next_waiter;
  if (l.first == nullptr) l.last = nullptr;
  c.next_waiter = nullptr;
  return record;
}

void HandOver(TcpListener& l, const TcpArrival& arrival, std::uint64_t now) {
  TcpSocketRecord* record = Dequeue(l);
  TcpSocketCore& c = CoreOf(record);
  c.connected = true;
  c.connected_at = now;
  c.hand_over = ++hand_overs;
  transport->attach(record, arrival);
}

// True when the client is not idle: its head was read, its thread wrote, or
// bytes it sent wait unread (its thread may be about to read them, or wait
// for heap).
bool Busy(TcpSocketRecord* record) { return CoreOf(record).answering || transport->unread(record); }

// The oldest connection on the listener's port whose client has been idle
// for `grace`, or null.
TcpSocketRecord* OldestIdle(const TcpListener& l, std::uint64_t now, std::uint64_t grace) {
  TcpSocketRecord* oldest = nullptr;
  for (TcpSocketRecord* r = tcpSocketList; r != nullptr; r = r->next) {
    const TcpSocketCore& c = CoreOf(r);
    if (r->state != kTcpEstablished || !c.connected || c.reclaimed ||
        r->local_port != NetworkOrder(l.port) || now - c.connected_at < grace)
      continue;
    if (oldest != nullptr && c.hand_over > CoreOf(oldest).hand_over) continue;
    if (!Busy(r)) oldest = r;
  }
  return oldest;
}

// Cuts the oldest connection idle for the grace, exactly as its deadline
// would. False when none is.
bool CutOldestIdle(const TcpListener& l, std::uint64_t now, std::uint64_t grace) {
  TcpSocketRecord* victim = OldestIdle(l, now, grace);
  if (victim == nullptr) return false;
  TcpSocketCore& c = CoreOf(victim);
  c.reclaimed = true;
  c.deadline_armed = true;
  c.read_deadline = now;
  transport->cut(victim);
  return true;
}

void Forget(TcpListener& l, int index) {
  --l.held_count;
  std::memmove(l.held + index, l.held + index + 1,
               static_cast<std::size_t>(l.held_count - index) * sizeof(TcpHeld));
}

// The grace in force: the configured one divided by the newcomers held.
// One newcomer waits the whole grace, as before; a stream of them shortens
// it until idle clients are cut as fast as newcomers come (a steady
// slow-header attack keeps every thread otherwise, since each connection
// could be cut only once it had been idle for the whole grace). What it
// trades: while several newcomers wait, an honest client that trickles its
// head slower than the shortened grace (down to an eighth) loses its thread;
// with no newcomer waiting nothing is ever cut.
std::uint64_t GraceInForce(const TcpListener& l) {
  const int waiting = l.held_count > 0 ? l.held_count : 1;
  return settings.idle_grace_ms / static_cast<std::uint64_t>(waiting);
}

// Cuts idle clients for the held newcomers that have no thread coming yet,
// first come first, while the oldest idle client has been so for the grace
// in force. Those cut for form the front of the held (the threads come
// back to them in that order); the rest try again when the oldest idle
// client reaches the grace, and are reset when no idle client is left or
// they have waited the whole grace and kHeldMs. On an arrival nothing is
// reset (the port is still taking the connection): those are tried again
// at once. The next NowMs() value at which something is due, 0 none held.
std::uint64_t Serve(TcpListener& l, std::uint64_t now, bool may_reset) {
  int first_waiting = 0;
  while (first_waiting < l.held_count && l.held[first_waiting].cut) ++first_waiting;
  while (first_waiting < l.held_count && CutOldestIdle(l, now, GraceInForce(l))) {
    l.held[first_waiting].cut = true;
    l.held[first_waiting].until = now + kHeldMs;
    ++first_waiting;
  }
  std::uint64_t next = 0;
  for (int i = 0; i < l.held_count;) {
    TcpHeld& h = l.held[i];
    if (!h.cut && h.until <= now) {
      TcpSocketRecord* idle = OldestIdle(l, now, 0);
      const bool in_time = now - h.since < settings.idle_grace_ms + kHeldMs;
      if (idle != nullptr && (in_time || !may_reset)) {
        h.until = CoreOf(idle).connected_at + GraceInForce(l);
      } else if (!may_reset) {
        h.until = now + 1;
      } else {
        const TcpArrival arrival = h.arrival;
        Forget(l, i);
        transport->reset(arrival);
        continue;
      }
    }
    if (next == 0 || h.until < next) next = h.until;
    ++i;
  }
  return next;
}

// Holds the newcomer for the thread of an idle client: cut at once when one
// has been idle for the grace in force, or else when the oldest idle one
// reaches it (a request that comes just after silent clients connected is
// not lost). False when every thread's client is busy.
bool Reclaim(TcpListener& l, const TcpArrival& arrival, std::uint64_t now) {
  if (settings.idle_grace_ms == 0 || l.held_count == kTcpMaxHeld) return false;
  if (OldestIdle(l, now, 0) == nullptr) return false;
  l.held[l.held_count++] = TcpHeld{arrival, now, now, false};
  const std::uint64_t next = Serve(l, now, false);
  if (next != 0) transport->expire_at(next);
  return true;
}

}  // namespace

void TcpUseTransport(const TcpTransport* t, DeviceRecord* d) {
  transport = t;
  device = d;
}

void TcpConfigure(const TcpSettings& s) { settings = s; }

const TcpSettings& TcpCurrentSettings() { return settings; }

TcpSocketRecord* TcpCreateRecord(std::size_t port_size) {
  void* block = SysHeapAllocClear(kPortOffset + port_size);
  if (block == nullptr) return nullptr;
  auto* record = static_cast<TcpSocketRecord*>(block);
  record->state = kTcpClosed;
  record->file = FileRecord{nullptr, device, record};
  record->port = reinterpret_cast<TcpSocketPort*>(static_cast<char*>(block) + kPortOffset);
  record->next = tcpSocketList;
  tcpSocketList = record;
  return record;
}

TcpSocketRecord* TcpRecordOf(FileRecord* file) {
  if (file == nullptr || file == kInvalidFile || device == nullptr || file->device != device) {
    errno = EBADF;
    return nullptr;
  }
  return static_cast<TcpSocketRecord*>(file->control);
}

void TcpReleaseRecord(TcpSocketRecord* record) {
  for (TcpSocketRecord** link = &tcpSocketList; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  kernel::ReleaseRecord(record);
}

TcpListener* TcpListenerFor(std::uint16_t port) {
  TcpListener* unused = nullptr;
  for (TcpListener& l : listeners) {
    if (l.port == port) return &l;
    if (l.port == 0 && unused == nullptr) unused = &l;
  }
  if (unused != nullptr) unused->port = port;
  return unused;
}

TcpListener* TcpListeners() { return listeners; }

void TcpListen(TcpSocketRecord* record, TcpListener& l) {
  record->state = kTcpListen;
  record->local_address = 0;
  record->local_port = NetworkOrder(l.port);
}

void TcpWait(TcpSocketRecord* record, TcpListener& l, std::uint64_t now) {
  CoreOf(record).next_waiter = nullptr;
  if (l.last != nullptr)
    CoreOf(l.last).next_waiter = record;
  else
    l.first = record;
  l.last = record;
  // Held newcomers go to the waiters, oldest first.
  int given = 0;
  while (given < l.held_count && l.first != nullptr) HandOver(l, l.held[given++].arrival, now);
  if (given == 0) return;
  l.held_count -= given;
  std::memmove(l.held, l.held + given, static_cast<std::size_t>(l.held_count) * sizeof(TcpHeld));
}

bool TcpArrived(TcpListener& l, const TcpArrival& arrival, std::uint64_t now) {
  if (l.first != nullptr) {
    HandOver(l, arrival, now);
    return true;
  }
  if (Reclaim(l, arrival, now)) return true;
  transport->reset(arrival);
  return false;
}

std::uint64_t TcpExpireHeld(std::uint64_t now) {
  std::uint64_t next = 0;
  for (TcpListener& l : listeners) {
    // A newcomer whose thread did not come back in time is reset.
    for (int i = 0; i < l.held_count;) {
      if (l.held[i].cut && l.held[i].until <= now) {
        const TcpArrival arrival = l.held[i].arrival;
        Forget(l, i);
        transport->reset(arrival);
        continue;
      }
      ++i;
    }
    const std::uint64_t at = Serve(l, now, true);
    if (at != 0 && (next == 0 || at < next)) next = at;
  }
  return next;
}

void TcpHeldGone(std::uintptr_t handle) {
  for (TcpListener& l : listeners) {
    for (int i = 0; i < l.held_count; ++i) {
      if (l.held[i].arrival.handle == handle) {
        Forget(l, i);
        return;
      }
    }
  }
}

void TcpArmDeadline(TcpSocketCore& c, std::uint64_t now) {
  if (c.deadline_armed) return;
  c.deadline_armed = true;
  const std::uint32_t timeout_s = settings.request_timeout_s;
  c.read_deadline = timeout_s != 0 ? now + timeout_s * 1000ull : 0;
}

bool TcpPastDeadline(const TcpSocketCore& c, std::uint64_t now) {
  return c.read_deadline != 0 && now >= c.read_deadline;
}

void TcpHeadRead(TcpSocketRecord* record, bool body_follows) {
  TcpSocketCore& c = CoreOf(record);
  c.head_read = true;
  c.body_follows = body_follows;
  c.answering = true;
}

bool TcpClosesAtOnce(TcpSocketRecord* record, bool client_closed) {
  if (client_closed) return true;
  const TcpSocketCore& c = CoreOf(record);
  // Cut for a newcomer, it was answered nothing, so nothing is lost; under a
  // stream of attackers their lingering would pile up (the board has a dozen
  // connections in all).
  if (c.reclaimed && !c.answering) return true;
  return c.head_read && !c.body_follows && !transport->unread(record);
}

}  // namespace services

void SysTcpRequestHeadRead(FileRecord* socket, bool body_follows) {
  const int saved = errno;
  TcpSocketRecord* record = services::TcpRecordOf(socket);
  errno = saved;
  if (record != nullptr)
    services::TcpHeadRead(record, body_follows);  // else a stream on another device
}
