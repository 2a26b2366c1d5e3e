// The device's TCP socket rules, the same on every port.
//
// A socket that waits in SysTcpAccept is the device's listening socket, and
// there is no accept queue beyond the waiting sockets: a connection that
// arrives is handed to the waiters in the order they came, and one that
// arrives while none waits is reset, so the client sees the refusal as a
// reset.
//
// With four threads and no queue, a few silent clients would hold the whole
// service. So a newcomer that arrives while nobody waits takes the thread of
// the oldest connection whose client is idle (no whole request head read, no
// bytes unread, nothing answered) once it has been so for the grace
// (--idle-grace, divided by the newcomers held, so a stream of newcomers is
// not outpaced by the cuts): that connection is cut as its deadline would cut it, and
// the newcomer is held for the thread's next accept (reset if it does not
// come back soon). When only younger idle clients exist it is held until the
// oldest of them reaches the grace. Clients whose requests are being
// answered are never cut: a fifth is reset.
//
// Every connection has one read deadline (--request-timeout) from its first
// read on, so a request held back for low memory does not use it up.
//
// A close sends at once when the client sends no more: it has closed, or its
// request head was read with no body announced and nothing unread after it;
// or when it was cut for a newcomer and answered nothing.
// Any other close lingers (the port shuts its sending side and drains what
// the client still sends), as closing with unread input would reset the
// connection and lose the response.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcp_transport.h"
#include "torva/tcp.h"

namespace services {

// The rules' part of a socket. Each port's TcpSocketPort begins with it
// (standard layout), so a record's `port` leads here.
struct TcpSocketCore {
  TcpSocketRecord* next_waiter = nullptr;  // the listener's queue
  std::uint64_t read_deadline = 0;         // NowMs() value; 0 none
  std::uint64_t connected_at = 0;          // NowMs() at the hand-over
  std::uint64_t hand_over = 0;             // its place in the order of hand-overs
  bool connected = false;                  // a connection was handed over
  bool deadline_armed = false;             // set by the first read
  bool head_read = false;                  // the reader has read the request head
  bool body_follows = false;               // and the head announces a body
  bool answering = false;                  // head read or written to: its client is not idle
  bool reclaimed = false;                  // cut for a newcomer
};

inline TcpSocketCore& CoreOf(TcpSocketRecord* record) {
  return *reinterpret_cast<TcpSocketCore*>(record->port);
}

// The port's settings, read once at start-up.
struct TcpSettings {
  std::uint32_t request_timeout_s = 10;  // 0: reads wait for ever
  std::uint32_t idle_grace_ms = 1500;    // 0: idle clients are never cut
};
void TcpConfigure(const TcpSettings& settings);
const TcpSettings& TcpCurrentSettings();

// --- records -------------------------------------------------------------

// A new closed socket on the port's device, with `port_size` zeroed bytes
// for its TcpSocketPort at record->port, linked into tcpSocketList; null when
// out of memory.
TcpSocketRecord* TcpCreateRecord(std::size_t port_size);
// The socket behind a handle, or null (errno EBADF) for one that is none.
TcpSocketRecord* TcpRecordOf(FileRecord* file);
// Unlinks the socket and gives its memory back (a list walk that is pinned
// keeps it a while).
void TcpReleaseRecord(TcpSocketRecord* record);

// --- listening -----------------------------------------------------------

constexpr int kTcpMaxHeld = 8;

struct TcpHeld {
  TcpArrival arrival;
  std::uint64_t since;  // NowMs() at its arrival
  std::uint64_t until;  // cut: reset after this NowMs(); not yet: try to cut then
  bool cut;             // a thread's idle client has been cut for it
};

struct TcpListener {
  std::uint16_t port = 0;            // device port, host order; 0 unused
  std::uintptr_t transport = 0;      // the port's listener, when it has one
  TcpSocketRecord* first = nullptr;  // waiters, in the order they came
  TcpSocketRecord* last = nullptr;
  TcpHeld held[kTcpMaxHeld];  // oldest first
  int held_count = 0;
};

constexpr int kTcpMaxListeners = 4;
// The listener of a device port, made on first use; null when all are taken.
TcpListener* TcpListenerFor(std::uint16_t port);
// Every listener slot, for the port's own walks.
TcpListener* TcpListeners();

// Marks the socket listening on `l`'s port (it must be closed and not yet
// connected). Then TcpWait queues it and gives it a held newcomer if one is
// waiting; the port blocks until core.connected.
void TcpListen(TcpSocketRecord* record, TcpListener& l);
void TcpWait(TcpSocketRecord* record, TcpListener& l, std::uint64_t now);

// A connection the port has completed on `l`'s port: the first waiter gets
// it; with nobody waiting it is held for a thread whose idle client is cut,
// or else reset. False when it was reset.
bool TcpArrived(TcpListener& l, const TcpArrival& arrival, std::uint64_t now);
// Held newcomers at their time: cuts an idle client for one, or resets one
// not given a thread in time. The next such NowMs() value, 0 none held.
std::uint64_t TcpExpireHeld(std::uint64_t now);
// A held arrival the port has lost (its client reset it) is forgotten.
void TcpHeldGone(std::uintptr_t handle);

// --- reading and closing -------------------------------------------------

// Starts the socket's deadline at its first read.
void TcpArmDeadline(TcpSocketCore& core, std::uint64_t now);
bool TcpPastDeadline(const TcpSocketCore& core, std::uint64_t now);
// SysTcpRequestHeadRead's part (the rules define it), and a write's (the
// client is answered).
void TcpHeadRead(TcpSocketRecord* record, bool body_follows);
inline void TcpAnswering(TcpSocketRecord* record) { CoreOf(record).answering = true; }
// True when a close may send at once: the client has closed, or sends no
// more after a head without a body and nothing is unread, or it was cut for
// a newcomer before anything was answered.
bool TcpClosesAtOnce(TcpSocketRecord* record, bool client_closed);

}  // namespace services
