// UDP sockets over lwIP's raw API.
//
// Every socket keeps its own receive queue, filled by lwIP's receive callback
// in arrival order: a datagram is dropped when the bytes already queued plus
// its length would exceed the queue's size (option 0x1002; until it is set,
// kDefaultQueue). Each queued datagram is one heap block; without one, the
// datagram is dropped as a full queue would drop it.
#include "torva/udp.h"

#include <cstring>
#include <new>

#include "../../kernel/kernel_port.h"
#include "lwip/udp.h"
#include "net_port.h"
#include "torva/heap.h"

namespace {

constexpr int kDefaultQueue = 2048;
// Besides the byte limit, a queue holds at most this many datagrams (empty
// ones would otherwise be free).
constexpr int kMaxQueued = 64;

struct Datagram {
  Datagram* next;
  std::uint32_t address;  // sender, network order
  std::uint16_t port;     // sender, host order
  int length;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

}  // namespace

struct UdpSocket {
  udp_pcb* pcb;
  int queue_limit;
  int queued_bytes;
  int queued_count;
  Datagram* first;
  Datagram* last;
  ThreadRecord* receiver;  // blocked until the queue holds a datagram
};

namespace {

// Datagrams to send, sent by the receive thread: lwIP's output path down to
// the driver does not fit the 512 bytes of the discovery thread's stack.
struct Pending {
  udp_pcb* pcb;
  pbuf* datagram;
  std::uint32_t address;
  std::uint16_t port;
};
constexpr int kPendingMax = 8;
Pending pending[kPendingMax];
int pending_first = 0;
int pending_count = 0;

void Arrived(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t port) {
  auto& s = *static_cast<UdpSocket*>(arg);
  const int length = p->tot_len;
  Datagram* d = nullptr;
  if (s.queued_bytes + length <= s.queue_limit && s.queued_count < kMaxQueued)
    d = static_cast<Datagram*>(SysHeapAlloc(sizeof(Datagram) + static_cast<std::size_t>(length)));
  if (d != nullptr) {
    *d = Datagram{nullptr, ip4_addr_get_u32(ip_2_ip4(from)), port, length};
    pbuf_copy_partial(p, d->data(), static_cast<u16_t>(length), 0);
    if (s.last != nullptr)
      s.last->next = d;
    else
      s.first = d;
    s.last = d;
    s.queued_bytes += length;
    ++s.queued_count;
    if (s.receiver != nullptr) kernel::Wake(s.receiver);
  }
  pbuf_free(p);
}

}  // namespace

UdpSocket* SysUdpCreateSocket(std::uint16_t port) {
  void* block = SysHeapAllocClear(sizeof(UdpSocket));
  if (block == nullptr) return nullptr;
  auto* s = new (block) UdpSocket{};
  s->queue_limit = kDefaultQueue;
  s->pcb = udp_new();
  if (s->pcb == nullptr || udp_bind(s->pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    if (s->pcb != nullptr) udp_remove(s->pcb);
    SysHeapFree(block);
    return nullptr;
  }
  ip_set_option(s->pcb, SOF_BROADCAST);  // discovery sends limited broadcasts
  udp_recv(s->pcb, Arrived, s);
  return s;
}

int SysUdpSetSockOpt(UdpSocket* socket, int option, const void* value, int length) {
  if (socket == nullptr || value == nullptr || option != kUdpOptReceiveBuffer) return -1;
  std::uint32_t size = 0;
  if (length == 2) {
    std::uint16_t size16;
    std::memcpy(&size16, value, sizeof size16);
    size = size16;
  } else if (length == 4) {
    std::memcpy(&size, value, sizeof size);
  } else {
    return -1;
  }
  if (size == 0 || size > 0xFFFF) return -1;
  socket->queue_limit = static_cast<int>(size);
  return 0;
}

int SysUdpReceiveFrom(UdpSocket* socket, std::uint32_t* address, std::uint16_t* port, void* buffer,
                      int size, int) {
  if (socket == nullptr || size < 0 || (size > 0 && buffer == nullptr)) return -1;
  while (socket->first == nullptr) {
    socket->receiver = SysThreadCurrent();
    if (socket->receiver == nullptr) return -1;  // nobody could post before the kernel runs
    kernel::Block(0);
    socket->receiver = nullptr;
  }
  Datagram* d = socket->first;
  socket->first = d->next;
  if (socket->first == nullptr) socket->last = nullptr;
  socket->queued_bytes -= d->length;
  --socket->queued_count;
  const int copied = d->length < size ? d->length : size;
  if (copied > 0) std::memcpy(buffer, d->data(), static_cast<std::size_t>(copied));
  if (address != nullptr) *address = d->address;
  if (port != nullptr) *port = d->port;
  SysHeapFree(d);
  return copied;
}

int SysUdpSendTo(UdpSocket* socket, std::uint32_t address, std::uint16_t port, const void* buffer,
                 int length) {
  if (socket == nullptr || length < 0 || length > 0xFFFF || (length > 0 && buffer == nullptr))
    return -1;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(length), PBUF_RAM);
  if (p == nullptr) return -1;
  if (length > 0) std::memcpy(p->payload, buffer, static_cast<std::size_t>(length));
  if (pending_count == kPendingMax) {  // the receive thread has not caught up
    pbuf_free(p);
    return -1;
  }
  Pending& q = pending[(pending_first + pending_count++) % kPendingMax];
  q = Pending{socket->pcb, p, address, port};
  net::RequestUdpOutput();
  return length;
}

namespace net {

// 255.255.255.255 leaves on the interface (the default one): a limited broadcast.
void SendQueuedDatagrams() {
  while (pending_count > 0) {
    Pending q = pending[pending_first];
    pending_first = (pending_first + 1) % kPendingMax;
    --pending_count;
    ip_addr_t to;
    ip_addr_set_ip4_u32_val(to, q.address);
    udp_sendto(q.pcb, q.datagram, &to, q.port);
    pbuf_free(q.datagram);
  }
}

}  // namespace net
