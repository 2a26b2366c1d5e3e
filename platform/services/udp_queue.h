// A UDP socket's receive queue and its drop rule, the same on every port.
//
// What arrives is queued in arrival order. A datagram is dropped when the
// bytes already queued plus its length would exceed the queue's size (option
// 0x1002), when the queue already holds kUdpMaxQueued datagrams (empty ones
// would otherwise be free), or when the heap has no block for it, as a full
// queue would drop it. Each queued datagram is one heap block.
//
// The port moves datagrams from its transport into the queue (its event
// loop, its receive callback) and blocks its receiver until one is there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "torva/kernel.h"

namespace services {

constexpr int kUdpMaxQueued = 64;

struct UdpDatagram {
  UdpDatagram* next;
  std::uint32_t address;  // sender, network order
  std::uint16_t port;     // sender, device view, host order
  int length;
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct UdpQueue {
  int limit = 0;  // bytes; 0: the port keeps no queue
  int bytes = 0;
  int count = 0;
  UdpDatagram* first = nullptr;
  UdpDatagram* last = nullptr;
  ThreadRecord* receiver = nullptr;  // blocked until the queue holds a datagram
};

// A block for a datagram of `length` bytes, for the port to fill and give to
// UdpQueueAppend (or UdpQueueDiscard); null when the rule drops it.
UdpDatagram* UdpQueueReserve(UdpQueue& q, int length);
// Queues the filled block (`length` may have shrunk) and wakes the receiver.
void UdpQueueAppend(UdpQueue& q, UdpDatagram* d, std::uint32_t address, std::uint16_t port,
                    int length);
// Gives back a reserved block the port could not fill.
void UdpQueueDiscard(UdpDatagram* d);
// The first datagram, cut to `size` bytes; its length as copied. The queue
// must hold one.
int UdpQueueTake(UdpQueue& q, std::uint32_t* address, std::uint16_t* port, void* buffer, int size);
// Blocks the running thread until a datagram is queued (or it is woken for
// another reason); false, at once, off a kernel thread, where nothing could
// wake it.
bool UdpQueueBlock(UdpQueue& q);
// Frees every queued datagram.
void UdpQueueClear(UdpQueue& q);

// SysUdpSetSockOpt's check: the queue size the option sets (1..65535, given
// in two or four bytes), or -1 for an option or value the device refuses.
int UdpReceiveBufferOption(int option, const void* value, int length);

}  // namespace services
