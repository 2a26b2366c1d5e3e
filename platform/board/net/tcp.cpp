// TCP sockets over lwIP's raw API: the port's primitives under the device's
// socket rules (platform/services/tcp_socket.h).
//
// lwIP's listener for a port lives as long as the program; each connection
// it completes goes to the rules in the accept callback. One they hold for
// an idle client's thread keeps its input in lwIP as refused data, which
// lwIP offers again at its next segment or fast timer (250 ms) once a socket
// has it; one they refuse is aborted (a reset).
//
// Received data waits as lwIP's pbufs until read; the window opens as it is
// read. Once the read deadline has passed, reads end as at the end of the
// stream.
//
// A service thread writes from deep in a page (inside fprintf, when the
// stream's buffer fills), with little of its 1024 bytes of stack left, so
// neither a read nor a write calls into lwIP there. A write that lwIP's send
// buffer has room for is copied into a block of the socket's and left: the
// close takes it into lwIP on the service thread, at the top of its stack,
// and puts the FIN on its last segment; rxi1 takes it at its next round when
// the writer waits for anything else first (the idle hook wakes rxi1 for
// it). A write that does not fit, or that follows a left one, is handed to
// the receive thread "rxi1": the writer waits while that thread copies the
// bytes into lwIP's send buffer (tcp_write, its allocations, tcp_output down
// to the driver), as much as the buffer takes, and is woken when all are in,
// so it blocks while the client's window and the buffer are full and nothing
// is held beyond lwIP's buffer and one left write. A write taken whole is
// sent at rxi1's next round, once the writer has had its turn: a close then
// puts the FIN on the response's last segment. Bytes of the image's
// constants (a built-in file's body) go to lwIP by reference, in order after
// what the stream held. A read's window update is rxi1's too, and waits for
// its next round unless a quarter of the window has been read.
//
// A close the rules let go at once is lwIP's close (the FIN after the data).
// Any other shuts the sending side down after the data and keeps reading and
// discarding what the client still sends, until it closes too, when lwIP's
// close finishes (closing with unread input would reset the connection and
// the client would lose the response it has not read yet). The client's FIN
// ends the close in lwIP's callback.
//
// A closed connection never pins one of lwIP's few pcbs: a client that reads
// its answer and keeps its socket open would leave it in FIN-WAIT-2 for
// lwIP's 20 s, and twelve such clients would lock everyone out. So a closing
// pcb drops to the lowest priority, and lwIP's allocation, short of pcbs
// for a new connection, resets the one idle longest (after TIME-WAIT,
// LAST-ACK and CLOSING ones, which it recycles first); and a close the client
// has not ended within the linger is reset by the state machine thread
// "tcpsm". Only a close whose client sends no more is handed to lwIP before
// the client's FIN; its pcb, at the lowest priority, is the first taken.
#include "torva/tcp.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include "../../kernel/kernel_port.h"
#include "../../services/tcp_socket.h"
#include "../board_internal.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "net_port.h"
#include "torva/heap.h"

struct TcpSocketPort {
  services::TcpSocketCore core;  // first: the rules' part
  tcp_pcb* pcb = nullptr;
  pbuf* received = nullptr;         // what the client sent, not read yet
  ThreadRecord* blocked = nullptr;  // its thread, while it waits
  bool remote_closed = false;       // the client's FIN came
  bool failed = false;              // reset or aborted
  bool lingering = false;
  TcpSocketRecord* next_lingering = nullptr;
  std::uint64_t linger_until = 0;
  // The write being handed to rxi1: the writer's own bytes, valid while it
  // waits for them to be taken, copied into lwIP's buffer; then bytes of the
  // image's constants, which lwIP sends from where they lie.
  const char* writing = nullptr;
  int write_size = 0;
  int written = 0;
  const char* lent = nullptr;
  int lent_size = 0;
  int lent_taken = 0;
  bool write_failed = false;
  // A write that fit lwIP's send buffer is left to be taken by rxi1's next
  // round or the close, while its writer goes on: its stream bytes copied
  // into the socket's block.
  bool left = false;
  char* copy = nullptr;
  std::uint32_t read_unannounced = 0;  // bytes read whose window rxi1 reopens
  bool output_held = false;            // taken by rxi1, sent at its next round
};
static_assert(std::is_standard_layout_v<TcpSocketPort> && offsetof(TcpSocketPort, core) == 0);

namespace {

constexpr int kStateMachinePriority = 32;
constexpr std::size_t kStateMachineStack = 1024;
// How long a closed connection is kept for the client's FIN: time to take a
// response of lwIP's two segments and close, then it is reset.
constexpr std::uint64_t kLingerMs = 3000;
constexpr std::uint32_t kListenRetryMs = 1000;
constexpr std::uint32_t kMemoryRetryMs = 10;

ThreadRecord* state_machine = nullptr;
bool state_machine_blocked = false;
TcpSocketRecord* lingering = nullptr;
int sockets_holding_output = 0;
int writes_left = 0;

void Hold(TcpSocketPort& p) {
  if (!p.output_held) ++sockets_holding_output;
  p.output_held = true;
}

void Unhold(TcpSocketPort& p) {
  if (p.output_held) --sockets_holding_output;
  p.output_held = false;
}

int TcpDeviceRead(FileRecord* file, void* buffer, int size);
int TcpDeviceWrite(FileRecord* file, const void* buffer, int size);
int TcpDeviceClose(FileRecord* file) { return SysTcpCloseSocket(file); }
int TcpDeviceIoctl(DeviceRecord*, int, void*) { return -1; }
long TcpDeviceSize(FileRecord*) { return -1; }

// Sockets come from SysTcpCreateSocket, never opened by name, so this device
// is not in the registry.
// clang-format off
DeviceRecord tcp_device{
    nullptr, "tcp", 0, 0, 0, nullptr, nullptr,
    nullptr,  // init
    TcpDeviceIoctl, TcpDeviceRead, TcpDeviceWrite,
    nullptr,  // open: sockets come from SysTcpCreateSocket
    TcpDeviceClose, TcpDeviceSize};
// clang-format on

TcpSocketRecord* RecordOf(FileRecord* file) { return services::TcpRecordOf(file); }

// lwIP's states in the order of the socket list's.
std::uint8_t StateOf(const tcp_pcb* pcb) {
  switch (pcb->state) {
    case CLOSED:
      return kTcpClosed;
    case LISTEN:
      return kTcpListen;
    case SYN_SENT:
      return kTcpSynSent;
    case SYN_RCVD:
      return kTcpSynReceived;
    case ESTABLISHED:
      return kTcpEstablished;
    case FIN_WAIT_1:
      return kTcpFinWait1;
    case FIN_WAIT_2:
      return kTcpFinWait2;
    case CLOSE_WAIT:
      return kTcpCloseWait;
    case CLOSING:
      return kTcpClosing;
    case LAST_ACK:
      return kTcpLastAck;
    case TIME_WAIT:
      return kTcpTimeWait;
  }
  return kTcpClosed;
}

void Sync(TcpSocketRecord* record) {
  if (record->port->pcb != nullptr) record->state = StateOf(record->port->pcb);
}

void WakeOwner(TcpSocketPort& p) {
  if (p.blocked != nullptr) kernel::Wake(p.blocked);
}

void WakeStateMachine() {
  if (state_machine_blocked) kernel::Wake(state_machine);
}

// The end of the first linger wakes the state machine: a kernel timer, so a
// close need not wake the thread only for it to set its deadline.
TimerRecord linger_timer{nullptr, nullptr, 0, 0, [](void*) { WakeStateMachine(); }, nullptr, false};
std::uint64_t linger_timer_at = 0;  // NowMs() value, while it runs

void LingerTimerAt(std::uint64_t until, bool only_earlier) {
  if (only_earlier && linger_timer.running && linger_timer_at <= until) return;
  const std::uint32_t ticks = kernel::TicksUntil(until);
  kernel::TimerLink(&linger_timer, ticks == 0 ? 1 : ticks, 0);
  linger_timer_at = until;
}

// Takes back what the client sent and was not read, so the window is whole
// again (lwIP resets a connection closed with data unread).
void DropReceived(TcpSocketPort& p) {
  if (p.pcb != nullptr && p.read_unannounced != 0)
    tcp_recved(p.pcb, static_cast<u16_t>(p.read_unannounced));
  p.read_unannounced = 0;
  if (p.received == nullptr) return;
  if (p.pcb != nullptr) tcp_recved(p.pcb, p.received->tot_len);
  pbuf_free(p.received);
  p.received = nullptr;
}

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// A left write taken, or given up with its connection.
void EndLeft(TcpSocketPort& p) {
  if (!p.left) return;
  p.left = false;
  --writes_left;
  if (p.copy != nullptr) SysHeapFree(p.copy);
  p.copy = nullptr;
  p.writing = nullptr;
  p.lent = nullptr;
}

// Releases the socket; a list walk that is pinned keeps its memory a while.
void Release(TcpSocketRecord* record) {
  DropReceived(*record->port);
  Unhold(*record->port);
  EndLeft(*record->port);
  services::TcpReleaseRecord(record);
}

err_t Received(void* arg, tcp_pcb* pcb, pbuf* data, err_t);
err_t Sent(void* arg, tcp_pcb*, u16_t);
void Failed(void* arg, err_t);

// The end of a close: lwIP finishes it (TIME-WAIT and all) without the socket.
// False when lwIP had no memory for it; the state machine tries again.
bool Finish(TcpSocketRecord* record) {
  TcpSocketPort& p = *record->port;
  if (p.pcb != nullptr) {
    DropReceived(p);
    tcp_pcb* pcb = p.pcb;
    Detach(pcb);
    if (tcp_close(pcb) != ERR_OK) {
      // Still ours: keep hearing of its end.
      tcp_arg(pcb, record);
      tcp_recv(pcb, Received);
      tcp_sent(pcb, Sent);
      tcp_err(pcb, Failed);
      return false;
    }
    p.pcb = nullptr;
  }
  return true;
}

// The client has not closed within the linger: the connection is reset, and
// its pcb is free at once.
void Abort(TcpSocketRecord* record) {
  TcpSocketPort& p = *record->port;
  tcp_pcb* pcb = p.pcb;
  p.pcb = nullptr;
  DropReceived(p);  // no window update: the reset follows
  if (pcb == nullptr) return;
  Detach(pcb);
  tcp_abort(pcb);
}

// The client closed too: lwIP ends the close here and now, in its callback
// (no frame of the state machine's for it); without memory for it the state
// machine tries again.
void EndLinger(TcpSocketRecord* record) {
  if (!Finish(record)) {
    WakeStateMachine();
    return;
  }
  for (TcpSocketRecord** link = &lingering; *link != nullptr;
       link = &(*link)->port->next_lingering) {
    if (*link == record) {
      *link = record->port->next_lingering;
      break;
    }
  }
  Release(record);  // the timer may still run for a held newcomer: one wake too many at most
}

err_t Received(void* arg, tcp_pcb* pcb, pbuf* data, err_t) {
  auto* record = static_cast<TcpSocketRecord*>(arg);
  if (record == nullptr) {  // not ours any more
    if (data != nullptr) {
      tcp_recved(pcb, data->tot_len);
      pbuf_free(data);
    }
    return ERR_OK;
  }
  TcpSocketPort& p = *record->port;
  if (data == nullptr) {
    p.remote_closed = true;
    Sync(record);
    if (p.lingering) {
      EndLinger(record);
      return ERR_OK;
    }
    WakeOwner(p);
    return ERR_OK;
  }
  if (p.lingering) {  // drained: the reader has gone
    tcp_recved(pcb, data->tot_len);
    pbuf_free(data);
    return ERR_OK;
  }
  if (p.received != nullptr)
    pbuf_cat(p.received, data);
  else
    p.received = data;
  WakeOwner(p);
  return ERR_OK;
}

// Room in the send buffer: a waiting write goes on at rxi1's next round.
err_t Sent(void* arg, tcp_pcb*, u16_t) {
  auto* record = static_cast<TcpSocketRecord*>(arg);
  if (record != nullptr) {
    Sync(record);
    if (record->port->writing != nullptr || record->port->lent != nullptr) net::RequestTcpOutput();
  }
  return ERR_OK;
}

// The connection is gone (reset, or aborted by lwIP); so is its pcb.
void Failed(void* arg, err_t) {
  auto* record = static_cast<TcpSocketRecord*>(arg);
  if (record == nullptr) return;
  TcpSocketPort& p = *record->port;
  p.pcb = nullptr;
  p.failed = true;
  record->state = kTcpClosed;
  EndLeft(p);  // nobody takes it now; the idle hook would wake rxi1 for it
  if (p.lingering) WakeStateMachine();
  WakeOwner(p);
}

// A held connection's input stays lwIP's refused data (a FIN after data
// waits with it); a client that closes or fails before sending anything is
// dropped from the held.
err_t HeldReceived(void* arg, tcp_pcb* pcb, pbuf* data, err_t) {
  if (data != nullptr) return ERR_MEM;
  services::TcpHeldGone(reinterpret_cast<std::uintptr_t>(arg));
  Detach(pcb);
  tcp_abort(pcb);
  return ERR_ABRT;
}

void HeldFailed(void* arg, err_t) { services::TcpHeldGone(reinterpret_cast<std::uintptr_t>(arg)); }

err_t Accepted(void* arg, tcp_pcb* pcb, err_t err) {
  auto* l = static_cast<services::TcpListener*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_nagle_disable(pcb);  // each flush of the stream goes out at once
  tcp_arg(pcb, pcb);
  tcp_recv(pcb, HeldReceived);
  tcp_err(pcb, HeldFailed);
  const services::TcpArrival arrival{reinterpret_cast<std::uintptr_t>(pcb),
                                     ip4_addr_get_u32(&pcb->remote_ip),
                                     lwip_htons(pcb->remote_port)};
  return services::TcpArrived(*l, arrival, kernel::NowMs()) ? ERR_OK : ERR_ABRT;
}

// The transport's primitives for the rules.

void Attach(TcpSocketRecord* record, const services::TcpArrival& arrival) {
  auto* pcb = reinterpret_cast<tcp_pcb*>(arrival.handle);
  TcpSocketPort& p = *record->port;
  p.pcb = pcb;
  tcp_arg(pcb, record);
  tcp_recv(pcb, Received);
  tcp_sent(pcb, Sent);
  tcp_err(pcb, Failed);
  record->local_address = ip4_addr_get_u32(&pcb->local_ip);
  record->local_port = lwip_htons(pcb->local_port);
  record->remote_address = arrival.address;
  record->remote_port = arrival.port;
  WakeOwner(p);
}

void ResetArrival(const services::TcpArrival& arrival) {
  auto* pcb = reinterpret_cast<tcp_pcb*>(arrival.handle);
  Detach(pcb);
  tcp_abort(pcb);
}

bool Unread(TcpSocketRecord* record) {
  const TcpSocketPort& p = *record->port;
  return p.received != nullptr || (p.pcb != nullptr && p.pcb->refused_data != nullptr);
}

void Cut(TcpSocketRecord* record) { WakeOwner(*record->port); }

void ExpireAt(std::uint64_t at) { LingerTimerAt(at, true); }

constexpr services::TcpTransport kTransport = {Attach, ResetArrival, Unread, Cut, ExpireAt};

bool Listening(services::TcpListener& l) {
  if (l.transport != 0) return true;
  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return false;
  if (tcp_bind(pcb, IP4_ADDR_ANY, l.port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  tcp_pcb* listening = tcp_listen(pcb);  // frees pcb on success
  if (listening == nullptr) {
    tcp_close(pcb);
    return false;
  }
  l.transport = reinterpret_cast<std::uintptr_t>(listening);
  tcp_arg(listening, &l);
  tcp_accept(listening, Accepted);
  return true;
}

void StateMachine(void*) {
  SysThreadSetPriority(kStateMachinePriority);
  for (;;) {
    const std::uint64_t now = kernel::NowMs();
    std::uint64_t next = 0;
    for (TcpSocketRecord** link = &lingering; *link != nullptr;) {
      TcpSocketRecord* record = *link;
      TcpSocketPort& p = *record->port;
      const bool done = p.pcb == nullptr || p.remote_closed;
      if (!done && now >= p.linger_until) Abort(record);
      if ((done || p.pcb == nullptr) && Finish(record)) {
        *link = p.next_lingering;
        Release(record);
        continue;
      }
      const std::uint64_t until = done ? now + kMemoryRetryMs : p.linger_until;
      if (next == 0 || until < next) next = until;
      link = &p.next_lingering;
    }
    const std::uint64_t held_until = services::TcpExpireHeld(now);
    if (held_until != 0 && (next == 0 || held_until < next)) next = held_until;
    if (next != 0)
      LingerTimerAt(next, false);
    else
      kernel::TimerUnlink(&linger_timer);
    state_machine_blocked = true;
    kernel::Block(0);
    state_machine_blocked = false;
  }
}

bool StateMachineRunning() {
  if (state_machine != nullptr || !kernel::Booted()) return true;
  state_machine = SysThreadCreate("tcpsm", StateMachine, nullptr, kStateMachineStack);
  return state_machine != nullptr;
}

// Waits for the owner's next event (data, room, the end); false after the
// deadline (a NowMs() value, 0 none). Inlined, as HandOver.
[[gnu::always_inline]] inline bool Await(TcpSocketPort& p, std::uint64_t deadline) {
  p.blocked = SysThreadCurrent();
  const int woken = kernel::Block(deadline);
  p.blocked = nullptr;
  return woken == 0;
}

int TcpDeviceRead(FileRecord* file, void* buffer, int size) {
  TcpSocketRecord* record = RecordOf(file);
  if (record == nullptr || size < 0 || !record->port->core.connected) return -1;
  TcpSocketPort& p = *record->port;
  if (size == 0) return 0;
  services::TcpArmDeadline(p.core, kernel::NowMs());
  for (;;) {
    if (services::TcpPastDeadline(p.core, kernel::NowMs())) return 0;
    if (p.received != nullptr) {
      const std::uint16_t n = pbuf_copy_partial(
          p.received, buffer, static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size), 0);
      p.received = pbuf_free_header(p.received, n);
      // The window update is rxi1's: tcp_recved can send, and a read can
      // come from as deep in a page as a write.
      // A small update waits for rxi1's next round (the response's write):
      // lwIP sends none before a quarter of the window is read anyway.
      if (p.pcb != nullptr) {
        p.read_unannounced += n;
        if (p.read_unannounced >= TCP_WND_UPDATE_THRESHOLD) net::RequestTcpOutput();
      }
      return n;
    }
    if (p.remote_closed) return 0;
    if (p.failed || p.pcb == nullptr) return -1;
    if (p.left) net::RequestTcpOutput();  // the client's answer before its next bytes
    Await(p, p.core.read_deadline);
  }
}

// The write rxi1 is to take: `copied` bytes first, then `lent` ones.
[[gnu::always_inline]] inline void BeginWrite(TcpSocketPort& p, const char* copied,
                                              int copied_size, const char* lent, int lent_size) {
  p.writing = copied;
  p.write_size = copied_size;
  p.written = 0;
  p.lent = lent;
  p.lent_size = lent_size;
  p.lent_taken = 0;
  p.write_failed = false;
}

// Hands `copied` and then `lent` to rxi1 and waits until it has taken them
// all, or the connection failed. True when the connection still stands.
// Inlined: a frame of its own would sit under every formatted write.
[[gnu::always_inline]] inline bool HandOver(TcpSocketRecord* record, const char* copied,
                                            int copied_size, const char* lent, int lent_size) {
  TcpSocketPort& p = *record->port;
  if (p.pcb == nullptr || p.failed) return false;
  services::TcpAnswering(record);
  BeginWrite(p, copied, copied_size, lent, lent_size);
  net::RequestTcpOutput();
  // rxi1 wakes the writer once it has taken every byte, or the connection
  // failed; an acknowledgement alone does not.
  while ((p.written < copied_size || p.lent_taken < lent_size) && !p.write_failed && !p.failed &&
         p.pcb != nullptr)
    Await(p, 0);
  p.writing = nullptr;
  p.lent = nullptr;
  return true;
}

// A write left before goes first: rxi1 takes it while the writer waits.
// True when the connection still stands.
[[gnu::always_inline]] inline bool Settle(TcpSocketPort& p) {
  if (p.left) {
    net::RequestTcpOutput();
    while (p.left && !p.failed && p.pcb != nullptr) Await(p, 0);
  }
  return p.pcb != nullptr && !p.failed;
}

// A write that lwIP's send buffer and queue have room for is left to be
// taken later (the close takes it on the writer's thread and puts the FIN
// on its segment): the writer goes on without handing the processor to rxi1
// and back.
[[gnu::always_inline]] inline bool Leave(TcpSocketRecord* record, const char* copied,
                                         int copied_size, const char* lent, int lent_size) {
  TcpSocketPort& p = *record->port;
  // Copied bytes take a pbuf per segment and one joining the last; lent
  // ones two per segment (the headers', the bytes') and one joining.
  const int pbufs = (copied_size > 0 ? copied_size / TCP_MSS + 2 : 0) +
                    (lent_size > 0 ? 2 * (lent_size / TCP_MSS) + 3 : 0);
  if (copied_size + lent_size > tcp_sndbuf(p.pcb) ||
      tcp_sndqueuelen(p.pcb) + pbufs > TCP_SND_QUEUELEN)
    return false;
  char* copy = nullptr;
  if (copied_size > 0) {
    copy = static_cast<char*>(SysHeapAlloc(static_cast<std::size_t>(copied_size)));
    if (copy == nullptr) return false;
    std::memcpy(copy, copied, static_cast<std::size_t>(copied_size));
  }
  services::TcpAnswering(record);
  p.copy = copy;
  BeginWrite(p, copy, copied_size, lent, lent_size);
  p.left = true;
  ++writes_left;
  net::NoteTcpOutput();  // the idle hook wakes rxi1 for it, unless the close comes first
  return true;
}

// Not inlined, nor with more arguments: its frame and theirs stay beside the
// hand-over's wait, not under it.
[[gnu::noinline]] bool LeaveCopied(TcpSocketRecord* record, const char* bytes, int size) {
  return Leave(record, bytes, size, nullptr, 0);
}

int TcpDeviceWrite(FileRecord* file, const void* buffer, int size) {
  TcpSocketRecord* record = RecordOf(file);
  if (record == nullptr || size < 0 || !record->port->core.connected) return -1;
  if (size == 0) return 0;
  if (!Settle(*record->port)) return -1;
  const auto* bytes = static_cast<const char*>(buffer);
  if (LeaveCopied(record, bytes, size)) return size;
  if (!HandOver(record, bytes, size, nullptr, 0)) return -1;
  return record->port->written > 0 ? record->port->written : -1;
}

// Bytes to lwIP as far as its send buffer and queue take them; by
// reference when lent. False when the rest waits for heap memory.
bool Enqueue(TcpSocketPort& p, const char* bytes, int size, int& taken, bool lent, bool& took) {
  while (taken < size && p.pcb != nullptr) {
    int room = tcp_sndbuf(p.pcb);
    const int queued = tcp_sndqueuelen(p.pcb);
    if (queued >= TCP_SND_QUEUELEN) room = 0;
    // A segment of lent bytes is two pbufs (the headers', the bytes'), and
    // the first piece may join the last segment as one more.
    const int lent_room = (TCP_SND_QUEUELEN - queued - 1) / 2 * TCP_MSS;
    if (lent && lent_room < room) room = lent_room;
    if (room <= 0) break;  // the next acknowledgement asks again
    const int left = size - taken;
    const int n = left < room ? left : room;
    err_t err = ERR_MEM;
    if (lent) err = tcp_write(p.pcb, bytes + taken, static_cast<u16_t>(n), 0);
    // Without a pbuf for the reference (lwIP's pool is shared) the bytes are
    // copied as any other's.
    if (err == ERR_MEM)
      err = tcp_write(p.pcb, bytes + taken, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (err == ERR_MEM) return false;  // no heap for the copy yet
    if (err != ERR_OK) {
      p.write_failed = true;
      break;
    }
    taken += n;
    took = true;
  }
  return true;
}

bool Pending(const TcpSocketPort& p) {
  return (p.writing != nullptr && p.written < p.write_size) ||
         (p.lent != nullptr && p.lent_taken < p.lent_size);
}

bool Whole(const TcpSocketPort& p) {
  return p.written >= p.write_size && p.lent_taken >= p.lent_size;
}

// The pending write's copied bytes, then its lent ones, to lwIP as far as
// it has room. True when the rest waits for heap memory.
bool Give(TcpSocketPort& p, bool& took) {
  if (p.writing != nullptr && p.written < p.write_size &&
      !Enqueue(p, p.writing, p.write_size, p.written, false, took))
    return true;
  return !p.write_failed && p.written >= p.write_size && p.lent != nullptr &&
         !Enqueue(p, p.lent, p.lent_size, p.lent_taken, true, took);
}

// One socket's share of rxi1's round: its read window reopened, its waiting
// write copied into lwIP's send buffer as far as it has room. True when a
// copy waits for heap memory.
bool TakeWrites(TcpSocketRecord* record) {
  TcpSocketPort& p = *record->port;
  if (p.pcb == nullptr) return false;
  if (p.read_unannounced != 0) {
    const std::uint32_t n = p.read_unannounced;
    p.read_unannounced = 0;
    tcp_recved(p.pcb, static_cast<u16_t>(n));  // may send, and so fail the pcb
    if (p.pcb == nullptr) return false;
  }
  if (!Pending(p)) return false;
  bool took = false;
  const bool waiting_for_memory = Give(p, took);
  const bool whole = Whole(p);
  if (p.pcb != nullptr) {
    // A write taken whole is sent at rxi1's next round, after the writer has
    // run: its next write joins the segment, its close puts the FIN on it.
    // A write that waits for room sends now, or no acknowledgement would
    // come; so does a left one, whose writer is waiting elsewhere.
    if (took && whole && !p.write_failed && !p.left)
      Hold(p);
    else if (took)
      tcp_output(p.pcb);
    Sync(record);
  }
  if (whole || p.write_failed || p.pcb == nullptr) {
    EndLeft(p);
    WakeOwner(p);
  }
  return waiting_for_memory;
}

// The close's part: a left write taken on the closing thread, so the FIN
// joins its last segment; what finds no heap yet is rxi1's, and waited for.
// Not inlined: its frame stays off the close's path down to the driver.
[[gnu::noinline]] void TakeLeft(TcpSocketPort& p) {
  while (p.left && p.pcb != nullptr && !p.failed) {
    bool took = false;
    Give(p, took);
    if (Whole(p) || p.write_failed) break;
    net::RequestTcpOutput();
    Await(p, 0);
  }
  EndLeft(p);
}

}  // namespace

namespace net {

bool TakeTcpWrites() {
  bool waiting_for_memory = false;
  for (TcpSocketRecord* record = tcpSocketList; record != nullptr; record = record->next) {
    if (TakeWrites(record)) waiting_for_memory = true;
  }
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    const auto* record = static_cast<const TcpSocketRecord*>(pcb->callback_arg);
    const bool held = record != nullptr && record->port->output_held;
    if (pcb->unsent != nullptr && !held) tcp_output(pcb);
  }
  return waiting_for_memory;
}

bool TcpOutputHeld() { return sockets_holding_output != 0 || writes_left != 0; }

void SendHeldTcpOutput() {
  if (sockets_holding_output == 0) return;
  for (TcpSocketRecord* record = tcpSocketList; record != nullptr; record = record->next) {
    TcpSocketPort& p = *record->port;
    if (!p.output_held) continue;
    Unhold(p);
    if (p.pcb != nullptr && p.pcb->unsent != nullptr) {
      tcp_output(p.pcb);
      if (p.pcb != nullptr) Sync(record);
    }
  }
}

}  // namespace net

int board::SocketWriteLent(FileRecord* file, const void* held, int held_size, const void* lent,
                           int lent_size) {
  if (file == nullptr || file == kInvalidFile || file->device != &tcp_device) return -2;
  TcpSocketRecord* record = RecordOf(file);
  if (record == nullptr) return -1;
  if (held_size < 0 || lent_size < 0 || !record->port->core.connected) return -1;
  if (held_size == 0 && lent_size == 0) return 0;
  if (!Settle(*record->port)) return -1;
  const auto* copied = static_cast<const char*>(held);
  const auto* bytes = static_cast<const char*>(lent);
  if (Leave(record, copied, held_size, bytes, lent_size)) return lent_size;
  if (!HandOver(record, copied, held_size, bytes, lent_size)) return -1;
  const TcpSocketPort& p = *record->port;
  if (p.written < held_size) return -1;
  return p.lent_taken > 0 || lent_size == 0 ? p.lent_taken : -1;
}

FileRecord* SysTcpCreateSocket() {
  static bool started = false;
  if (!started) {  // the socket layer's start: its settings are read once
    services::TcpUseTransport(&kTransport, &tcp_device);
    const services::TcpSettings defaults;
    services::TcpConfigure({board::Settings().request_timeout_s.Or(defaults.request_timeout_s),
                            board::Settings().idle_grace_ms.Or(defaults.idle_grace_ms)});
    started = true;
  }
  if (!StateMachineRunning()) return nullptr;
  TcpSocketRecord* record = services::TcpCreateRecord(sizeof(TcpSocketPort));
  if (record == nullptr) return nullptr;
  new (record->port) TcpSocketPort{};
  return &record->file;
}

int SysTcpAccept(FileRecord* socket, std::uint16_t port) {
  TcpSocketRecord* record = RecordOf(socket);
  if (record == nullptr || record->state != kTcpClosed || record->port->core.connected || port == 0)
    return -1;
  services::TcpListener* l = services::TcpListenerFor(port);
  if (l == nullptr) return -1;
  TcpSocketPort& p = *record->port;
  while (!Listening(*l)) SysSleep(kListenRetryMs);  // no memory yet: a client is awaited
  services::TcpListen(record, *l);
  services::TcpWait(record, *l, kernel::NowMs());  // a held newcomer is handed over here
  while (!p.core.connected) Await(p, 0);
  Sync(record);
  return 0;
}

int SysTcpCloseSocket(FileRecord* socket) {
  TcpSocketRecord* record = RecordOf(socket);
  if (record == nullptr) return -1;
  TcpSocketPort& p = *record->port;
  if (record->state == kTcpListen || p.lingering) return -1;  // in use / closing
  const bool at_once = services::TcpClosesAtOnce(record, p.remote_closed);
  TakeLeft(p);
  DropReceived(p);
  // Below every open connection: its slot is the first a newcomer takes.
  if (p.pcb != nullptr) tcp_setprio(p.pcb, TCP_PRIO_MIN);
  if (p.pcb == nullptr || (at_once && Finish(record))) {
    Release(record);
    return 0;
  }
  // The FIN follows the data, in the last segment when that is still held;
  // what the client still sends is drained. The pcb is active, so lwIP's TCP
  // timer runs already: rxi1 need not be woken for it.
  if (!p.remote_closed) tcp_shutdown(p.pcb, 0, 1);
  Unhold(p);  // sent now
  if (p.pcb != nullptr) Sync(record);
  p.lingering = true;
  p.linger_until = kernel::NowMs() + kLingerMs;
  p.next_lingering = lingering;
  lingering = record;
  if (p.remote_closed)
    WakeStateMachine();  // its end found no memory: soon again
  else
    LingerTimerAt(p.linger_until, true);
  return 0;
}
