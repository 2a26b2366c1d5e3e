/*
 * Keeps a socket's datagrams as a linked list of heap blocks, each payload directly behind its
 * header. Reserving only checks for room; appending charges the bytes and count, and taking or
 * clearing frees the blocks.
 */
#include "udp_queue.h"

#include <cstring>

#include "../kernel/kernel_port.h"
#include "torva/heap.h"
#include "torva/udp.h"

namespace services {

UdpDatagram* UdpQueueReserve(UdpQueue& q, int length) {
  // With a limit of 100 and 60 bytes queued, a length of 40 passes and 41 is refused.
  if (length < 0 || q.bytes + length > q.limit || q.count >= kUdpMaxQueued) return nullptr;
  return static_cast<UdpDatagram*>(
      SysHeapAlloc(sizeof(UdpDatagram) + static_cast<std::size_t>(length)));
}

void UdpQueueAppend(UdpQueue& q, UdpDatagram* d, std::uint32_t address, std::uint16_t port,
                    int length) {
  *d = UdpDatagram{nullptr, address, port, length};
  if (q.last != nullptr)
    q.last->next = d;
  else
    q.first = d;
  q.last = d;
  q.bytes += length;
  ++q.count;
  if (q.receiver != nullptr) kernel::Wake(q.receiver);
}

void UdpQueueDiscard(UdpDatagram* d) { SysHeapFree(d); }

int UdpQueueTake(UdpQueue& q, std::uint32_t* address, std::uint16_t* port, void* buffer, int size) {
  UdpDatagram* d = q.first;
  q.first = d->next;
  if (q.first == nullptr) q.last = nullptr;
  // The full length is released even when the copy is cut: 10 bytes taken with size 4 return 4,
  // and the other 6 are lost.
  q.bytes -= d->length;
  --q.count;
  const int copied = d->length < size ? d->length : size;
  if (copied > 0) std::memcpy(buffer, d->data(), static_cast<std::size_t>(copied));
  if (address != nullptr) *address = d->address;
  if (port != nullptr) *port = d->port;
  SysHeapFree(d);
  return copied;
}

bool UdpQueueBlock(UdpQueue& q) {
  ThreadRecord* self = kernel::Self();
  if (self == nullptr) return false;
  q.receiver = self;
  // A wake for another reason also ends up here, so the caller must check the queue again before
  // taking.
  kernel::Block(0);
  q.receiver = nullptr;
  return true;
}

void UdpQueueClear(UdpQueue& q) {
  while (q.first != nullptr) {
    UdpDatagram* next = q.first->next;
    SysHeapFree(q.first);
    q.first = next;
  }
  // The receiver is kept so that a later append can still wake a blocked thread.
  q = UdpQueue{q.limit, 0, 0, nullptr, nullptr, q.receiver};
}

int UdpReceiveBufferOption(int option, const void* value, int length) {
  if (value == nullptr || option != kUdpOptReceiveBuffer) return -1;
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
  // Only the four-byte form can exceed 65535.
  if (size == 0 || size > 0xFFFF) return -1;
  return static_cast<int>(size);
}

}  // namespace services
