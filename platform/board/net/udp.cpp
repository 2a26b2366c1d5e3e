// UDP sockets over lwIP's raw API.
//
// Every socket keeps the device's receive queue and drop rule
// (platform/services/udp_queue.h), filled by lwIP's receive callback; until
// option 0x1002 sets its size, kDefaultQueue bytes.
#include "torva/udp.h"

#include <cstring>
#include <new>

#include "../../services/udp_queue.h"
#include "lwip/udp.h"
#include "net_port.h"
#include "torva/heap.h"

namespace {

constexpr int kDefaultQueue = 2048;

}  // namespace

struct UdpSocket {
  udp_pcb* pcb;
  services::UdpQueue queue;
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
  if (services::UdpDatagram* d = services::UdpQueueReserve(s.queue, length)) {
    pbuf_copy_partial(p, d->data(), static_cast<u16_t>(length), 0);
    services::UdpQueueAppend(s.queue, d, ip4_addr_get_u32(ip_2_ip4(from)), port, length);
  }
  pbuf_free(p);
}

}  // namespace

UdpSocket* SysUdpCreateSocket(std::uint16_t port) {
  void* block = SysHeapAllocClear(sizeof(UdpSocket));
  if (block == nullptr) return nullptr;
  auto* s = new (block) UdpSocket{};
  s->queue.limit = kDefaultQueue;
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
  const int size = services::UdpReceiveBufferOption(option, value, length);
  if (socket == nullptr || size < 0) return -1;
  socket->queue.limit = size;
  return 0;
}

int SysUdpReceiveFrom(UdpSocket* socket, std::uint32_t* address, std::uint16_t* port, void* buffer,
                      int size, int) {
  if (socket == nullptr || size < 0 || (size > 0 && buffer == nullptr)) return -1;
  // Before the kernel runs nobody could post.
  while (socket->queue.first == nullptr)
    if (!services::UdpQueueBlock(socket->queue)) return -1;
  return services::UdpQueueTake(socket->queue, address, port, buffer, size);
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
