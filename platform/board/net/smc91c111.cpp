// Driver of the SMC91C111 Ethernet controller (the board's, at 0x10010000 on
// interrupt 25).
//
// The controller keeps frames in its own packet memory, reached through
// banked 16-bit registers and a 32-bit data register: a frame to send gets
// a packet number from the memory manager (allocate), is written through
// the pointer and data registers and queued for transmission (the controller releases it when it
// has gone); a received frame's packet number waits in the receive FIFO until
// the driver has read it and released it.
//
// The interrupt handler only masks the receive interrupt and sets a flag; the
// idle thread's hook sees it and wakes the receive thread, which reads the
// frames into lwIP (a handler never calls the kernel). The handler
// may run between two register accesses of the thread, so it puts back the
// bank it found.
//
// Received and sent frames share the packet memory. A frame to send waits
// for its packet (a few ms at most); received frames still in the memory are
// moved out to make room: into a few static slots that the next Drain hands
// to lwIP first (a send may run deep in any thread's stack: no heap call
// there), or dropped when none is free. The receive thread takes a bounded
// batch per turn; frames beyond it wait in the controller, and while they
// do, the datagrams among them are released unread (shed), so a flood costs
// a few register reads a frame. Every frame lost is counted (Count()), none
// of them a frame being sent.
#include <cstring>

#include "../../kernel/kernel_port.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "net_port.h"

namespace smc {
namespace {

// Register offsets (every bank has its bank select at 0xE).
constexpr unsigned kBankSelect = 0xE;
// Bank 0
constexpr unsigned kTcr = 0x0;
constexpr unsigned kRcr = 0x4;
// Bank 1
constexpr unsigned kConfig = 0x0;
constexpr unsigned kStation = 0x4;  // six bytes
constexpr unsigned kControl = 0xC;
// Bank 2
constexpr unsigned kMmuCommand = 0x0;
constexpr unsigned kPacketNumber = 0x2;  // 8 bits
constexpr unsigned kAllocResult = 0x3;   // 8 bits
constexpr unsigned kFifoPorts = 0x4;
constexpr unsigned kPointer = 0x6;
constexpr unsigned kData = 0x8;
constexpr unsigned kInterruptStatus = 0xC;  // 8 bits; writing acknowledges
constexpr unsigned kInterruptMask = 0xD;    // 8 bits

constexpr std::uint16_t kTcrTxEnable = 0x0001;
constexpr std::uint16_t kTcrPad = 0x0080;
constexpr std::uint16_t kRcrSoftReset = 0x8000;
constexpr std::uint16_t kRcrStripCrc = 0x0200;
constexpr std::uint16_t kRcrRxEnable = 0x0100;
constexpr std::uint16_t kConfigEphPower = 0x8000;
constexpr std::uint16_t kControlAutoRelease = 0x0800;

constexpr std::uint16_t kMmuAllocate = 0x20;
constexpr std::uint16_t kMmuReset = 0x40;
constexpr std::uint16_t kMmuReleaseRx = 0x80;  // remove and release the top of the RX FIFO
constexpr std::uint16_t kMmuEnqueueTx = 0xC0;

constexpr std::uint8_t kAllocFailed = 0x80;
constexpr std::uint16_t kRxFifoEmpty = 0x8000;

constexpr std::uint16_t kPointerRx = 0x8000;
constexpr std::uint16_t kPointerAutoIncrement = 0x4000;
constexpr std::uint16_t kPointerRead = 0x2000;

constexpr std::uint8_t kIntRx = 0x01;
constexpr std::uint8_t kIntAlloc = 0x08;
constexpr std::uint8_t kIntRxOverrun = 0x10;

constexpr std::uint16_t kRxBadFrame = 0x8000 | 0x2000 | 0x0800 | 0x0400;  // align, CRC, long, short
constexpr std::uint16_t kRxOddFrame = 0x1000;
constexpr std::uint8_t kControlOdd = 0x20;

constexpr int kAllocPolls = 100;     // a free packet is granted within microseconds
constexpr std::uint32_t kTxWaitMs = 4;  // then received frames make room, or sent ones leave
constexpr int kHeldMax = 4;             // received frames moved out for a send
constexpr std::uint16_t kHeldFrame = 256;  // longer ones are dropped (requests, ACKs fit)
constexpr int kShedMax = 256;           // frames shed per turn beyond a full batch
constexpr std::uint16_t kMaxFrame = 1518;

std::uintptr_t base = 0;
volatile bool interrupted = false;
volatile std::uint32_t overruns = 0;  // counted by the handler
Counters counters;
// Received frames read out of the packet memory to make room for a send,
// in arrival order: a ring of slots.
struct Held {
  std::uint16_t length;
  alignas(4) std::uint8_t bytes[kHeldFrame];
};
Held held[kHeldMax];
int held_first = 0;
int held_count = 0;
// An allocation the memory manager could not grant at once stays pending
// and completes when a packet is released (a received frame read): the next
// frame to send takes it instead of asking again, which would lose it.
bool allocation_pending = false;

volatile std::uint16_t& Reg16(unsigned offset) {
  return *reinterpret_cast<volatile std::uint16_t*>(base + offset);
}
volatile std::uint8_t& Reg8(unsigned offset) {
  return *reinterpret_cast<volatile std::uint8_t*>(base + offset);
}
void Bank(unsigned bank) { Reg16(kBankSelect) = static_cast<std::uint16_t>(bank); }

volatile std::uint32_t& Reg32(unsigned offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(base + offset);
}

// Frame bytes read in halves where they are 2-aligned (the processor has
// no unaligned word loads).
using Half [[gnu::may_alias]] = std::uint16_t;
static_assert(ETH_PAD_SIZE % 2 == 0 && MEM_ALIGNMENT % 2 == 0, "a received frame is 2-aligned");

// Writes bytes as 32-bit data words (the data register is 32 bits wide),
// carrying up to three bytes across pieces; a frame's data with its control
// byte ends on an even count, so the last half goes out as a 16-bit word.
struct DataWriter {
  std::uint32_t pending = 0;
  unsigned held = 0;  // bytes in `pending`
  void Byte(std::uint8_t byte) {
    pending |= std::uint32_t{byte} << (8 * held);
    if (++held == 4) {
      Reg32(kData) = pending;
      pending = 0;
      held = 0;
    }
  }
  void Put(const std::uint8_t* data, std::size_t length) {
    for (; held != 0 && length > 0; --length) Byte(*data++);
    if ((reinterpret_cast<std::uintptr_t>(data) & 1) == 0) {
      const auto* half = reinterpret_cast<const Half*>(data);
      for (; length >= 4; length -= 4, half += 2)
        Reg32(kData) = half[0] | (std::uint32_t{half[1]} << 16);
      data = reinterpret_cast<const std::uint8_t*>(half);
    } else {
      for (; length >= 4; length -= 4, data += 4)
        Reg32(kData) = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    }
    for (; length > 0; --length) Byte(*data++);
  }
  void Finish() {
    if (held == 2) Reg16(kData) = static_cast<std::uint16_t>(pending);
  }
};

}  // namespace

bool Reset(std::uintptr_t at) {
  if (at == 0) return false;
  base = at;
  Bank(0);
  Reg16(kRcr) = kRcrSoftReset;
  Reg16(kRcr) = 0;
  Bank(1);
  Reg16(kConfig) = static_cast<std::uint16_t>(Reg16(kConfig) | kConfigEphPower);
  Reg16(kControl) = static_cast<std::uint16_t>(Reg16(kControl) | kControlAutoRelease);
  const std::uint8_t none[6] = {};
  for (unsigned i = 0; i < 6; ++i) Reg8(kStation + i) = none[i];
  Bank(2);
  Reg8(kInterruptMask) = 0;
  Reg16(kMmuCommand) = kMmuReset;
  allocation_pending = false;
  held_count = 0;
  Bank(0);
  Reg16(kTcr) = kTcrTxEnable | kTcrPad;
  Reg16(kRcr) = kRcrRxEnable | kRcrStripCrc;
  Bank(2);
  return true;
}

void SetStationAddress(const std::uint8_t (&mac)[6]) {
  const std::uint32_t state = arch::InterruptsOff();
  Bank(1);
  for (unsigned i = 0; i < 6; ++i) Reg8(kStation + i) = mac[i];
  Bank(2);
  arch::InterruptsRestore(state);
}

namespace {

bool ReceiveFifoEmpty() { return (Reg16(kFifoPorts) & kRxFifoEmpty) != 0; }

// The top received frame's length from its status and count words, which
// leave the pointer at its first byte; 0 when the frame is bad.
std::uint16_t ReceivedLength() {
  Reg16(kPointer) = kPointerRx | kPointerAutoIncrement | kPointerRead;
  const std::uint32_t head = Reg32(kData);  // status, then count
  const auto status = static_cast<std::uint16_t>(head);
  const auto count = static_cast<std::uint16_t>((head >> 16) & 0x07FE);
  std::uint16_t length = count >= 6 ? static_cast<std::uint16_t>(count - 6) : 0;
  if ((status & kRxOddFrame) != 0) ++length;
  if ((status & kRxBadFrame) != 0 || length < 14 || length > kMaxFrame) return 0;
  return length;
}

// The frame's bytes from the pointer on, to a 2-aligned `out`.
void ReadBytes(std::uint8_t* out, std::uint16_t length) {
  auto* half = reinterpret_cast<Half*>(out);
  std::uint16_t i = 0;
  for (; i + 3 < length; i += 4, half += 2) {
    const std::uint32_t word = Reg32(kData);
    half[0] = static_cast<std::uint16_t>(word);
    half[1] = static_cast<std::uint16_t>(word >> 16);
  }
  if (i + 1 < length) {
    *half = Reg16(kData);
    i += 2;
  }
  if (i < length) out[i] = static_cast<std::uint8_t>(Reg16(kData));  // odd byte, control
}

// A heap pbuf for a frame of `length` bytes (after the pad, 2-aligned: the
// payload is aligned); null when the heap has none.
pbuf* FrameBuffer(std::uint16_t length) {
  return pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(length + ETH_PAD_SIZE), PBUF_RAM);
}

// Makes room for a frame to send: the oldest received frame leaves the
// packet memory, into a slot (no heap call: a send runs deep in lwIP on any
// thread's stack) or, when none is free or it is longer, dropped.
void MoveOutReceivedFrame() {
  const std::uint16_t length = ReceivedLength();
  if (length != 0 && length <= kHeldFrame && held_count < kHeldMax) {
    Held& slot = held[(held_first + held_count++) % kHeldMax];
    slot.length = length;
    ReadBytes(slot.bytes, length);
    ++counters.moved_for_send;
    interrupted = true;  // as the interrupt would: the idle hook wakes the receive thread
  } else {
    ++counters.dropped_for_send;
  }
  Reg16(kMmuCommand) = kMmuReleaseRx;
}

// Waits for the pending allocation: a few polls, then received frames moved
// out one at a time, or the frames being sent leaving, for up to kTxWaitMs.
bool AllocationGranted() {
  for (int polls = 0; polls < kAllocPolls; ++polls)
    if ((Reg8(kInterruptStatus) & kIntAlloc) != 0) return true;
  ++counters.send_waits;
  const std::uint64_t deadline = kernel::NowMs() + kTxWaitMs + 1;  // at least kTxWaitMs whole
  while ((Reg8(kInterruptStatus) & kIntAlloc) == 0) {
    if (!ReceiveFifoEmpty()) {
      MoveOutReceivedFrame();
    } else if (kernel::NowMs() >= deadline) {
      return false;
    }
  }
  return true;
}

// The next received frame as a heap pbuf, a moved-out one first; null when
// it was dropped (bad, no heap). `taken` false when there was none.
pbuf* NextFrame(bool& taken) {
  taken = true;
  if (held_count > 0) {
    const Held& slot = held[held_first];
    held_first = (held_first + 1) % kHeldMax;
    --held_count;
    pbuf* p = FrameBuffer(slot.length);
    if (p == nullptr) {
      ++counters.dropped_memory;
      return nullptr;
    }
    std::memcpy(static_cast<std::uint8_t*>(p->payload) + ETH_PAD_SIZE, slot.bytes, slot.length);
    ++counters.received;
    return p;
  }
  if (ReceiveFifoEmpty()) {
    taken = false;
    return nullptr;
  }
  const std::uint16_t length = ReceivedLength();
  pbuf* p = length != 0 ? FrameBuffer(length) : nullptr;
  if (p != nullptr) {
    ReadBytes(static_cast<std::uint8_t*>(p->payload) + ETH_PAD_SIZE, length);
    ++counters.received;
  } else {
    ++counters.dropped_memory;
  }
  Reg16(kMmuCommand) = kMmuReleaseRx;
  return p;
}

// Whether the top received frame may be shed: neither ARP nor TCP nor a
// DHCP client's datagram (a datagram of any other port, ICMP, other
// protocols). Reads only the header words it needs.
bool Sheddable() {
  constexpr unsigned kFrame = 4;  // the frame after its status and count words
  Reg16(kPointer) = kPointerRx | kPointerRead | (kFrame + 12);
  const std::uint32_t type_word = Reg32(kData);
  const unsigned type = ((type_word & 0xFF) << 8) | ((type_word >> 8) & 0xFF);
  if (type == 0x0806) return false;  // ARP
  if (type != 0x0800) return true;
  const unsigned header = ((type_word >> 16) & 0x0F) * 4;
  Reg16(kPointer) = kPointerRx | kPointerRead | (kFrame + 20);
  const unsigned protocol = Reg32(kData) >> 24;
  if (protocol == 6) return false;  // TCP
  if (protocol != 17 || header < 20) return true;
  Reg16(kPointer) = static_cast<std::uint16_t>(kPointerRx | kPointerRead | (kFrame + 14 + header + 2));
  const std::uint16_t port = Reg16(kData);
  return ((port & 0xFF) << 8 | port >> 8) != 68;  // the DHCP client's port
}

// Frames still waiting after a full batch: those that may be shed are
// released unread, up to kShedMax, until one that may not be comes up (the
// next batch takes it). A flood of datagrams then costs a few register
// reads a frame instead of lwIP's input; the peer's queue stays short.
void Shed() {
  for (int n = 0; n < kShedMax && !ReceiveFifoEmpty(); ++n) {
    if (!Sheddable()) return;
    Reg16(kMmuCommand) = kMmuReleaseRx;
    ++counters.dropped_shed;
  }
}

}  // namespace

int Transmit(netif*, pbuf* frame) {
  if (base == 0) return ERR_IF;
  const std::uint16_t length = static_cast<std::uint16_t>(frame->tot_len - ETH_PAD_SIZE);
  if (length > kMaxFrame - 4) return ERR_BUF;
  if (!allocation_pending) {
    Reg16(kMmuCommand) = kMmuAllocate;
    allocation_pending = true;
  }
  if (!AllocationGranted()) {
    // The allocation stays pending for the next frame; lwIP sends this one
    // again later (TCP) or drops it (ARP, UDP).
    ++counters.send_failed;
    return ERR_MEM;
  }
  allocation_pending = false;
  const std::uint8_t packet = Reg8(kAllocResult);
  if ((packet & kAllocFailed) != 0) {
    ++counters.send_failed;
    return ERR_MEM;
  }
  Reg8(kPacketNumber) = packet;
  Reg16(kPointer) = kPointerAutoIncrement;
  // The status (filled in by the controller) and the count of status, count,
  // data and control.
  Reg32(kData) = std::uint32_t{(length & ~1u) + 6} << 16;
  DataWriter writer;
  std::size_t skip = ETH_PAD_SIZE;
  for (const pbuf* q = frame; q != nullptr; q = q->next) {
    const auto* data = static_cast<const std::uint8_t*>(q->payload);
    std::size_t n = q->len;
    const std::size_t s = skip < n ? skip : n;
    skip -= s;
    writer.Put(data + s, n - s);
  }
  // The control word: after an odd last byte its flag alone, else a word of 0.
  if ((length & 1) != 0) {
    writer.Byte(kControlOdd);
  } else {
    writer.Byte(0);
    writer.Byte(0);
  }
  writer.Finish();
  Reg16(kMmuCommand) = kMmuEnqueueTx;
  return ERR_OK;
}

int Drain(netif* interface, int limit) {
  int frames = 0;
  for (bool taken = true; frames < limit; ++frames) {
    pbuf* p = NextFrame(taken);
    if (!taken) break;
    if (p != nullptr && interface->input(p, interface) != ERR_OK) pbuf_free(p);
  }
  if (frames == limit) Shed();
  return frames;
}

bool FramesWaiting() { return held_count > 0 || !ReceiveFifoEmpty(); }

void ArmReceive() {
  const std::uint32_t state = arch::InterruptsOff();
  Reg8(kInterruptMask) = kIntRx | kIntRxOverrun;
  arch::InterruptsRestore(state);
}

void InterruptHandler() {
  if (base == 0) return;
  const std::uint16_t bank = Reg16(kBankSelect);
  Bank(2);
  const std::uint8_t status = Reg8(kInterruptStatus);
  if ((status & kIntRxOverrun) != 0) {
    overruns = overruns + 1;
    Reg8(kInterruptStatus) = kIntRxOverrun;
  }
  Reg8(kInterruptMask) = 0;  // the receive thread arms it again once drained
  interrupted = true;
  Bank(bank & 0x7);
}

bool TakeInterrupt() {
  if (!interrupted) return false;
  interrupted = false;
  return true;
}

Counters Count() {
  Counters now = counters;
  now.dropped_overrun = overruns;
  return now;
}

}  // namespace smc
