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
// Received frames leave the packet memory in the interrupt handler: it
// copies each into a ring in RAM and releases it, so the controller's few
// packets are free again within microseconds while any thread runs (the
// controller has room for four frames; one arriving when they are taken is
// lost). The handler never calls the kernel: it sets a flag, and the idle
// thread's hook wakes the receive thread, which hands the ring's frames to
// lwIP a bounded batch at a time. When the ring is half full the handler
// sheds datagrams (all but the DHCP client's), ICMP, other protocols and
// bare TCP ACKs, keeping ARP and the TCP segments that carry data, SYN, FIN
// or RST (what opens, carries and ends a request); when it is full, or after a bounded number of frames
// in one interrupt, it drops or masks until the receive thread has caught
// up. Every frame lost is counted (Count()).
//
// Received and sent frames share the packet memory. A send runs with
// interrupts off (the handler uses the same registers) and waits for its
// packet, moving received frames into the ring meanwhile; it never gives up
// for want of the memory that received frames hold.
#include <cstring>

#include "../../kernel/kernel_port.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "net_port.h"

namespace nic {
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

constexpr int kAllocPolls = 20000;  // a send's wait for its packet, interrupts off (a few ms at most)
constexpr std::uint16_t kMaxFrame = 1518;
constexpr std::uint32_t kRingBytes = 8192;   // received frames not yet taken by lwIP
constexpr std::uint32_t kShedAbove = kRingBytes / 2;
constexpr int kFramesPerInterrupt = 16;      // then masked until the receive thread's turn
constexpr std::uint16_t kSkip = 0xFFFF;      // a record length: the ring's end, go on at 0

std::uintptr_t base = 0;
volatile bool receive_masked = true;
// The ring: records of a 16-bit length and the frame's bytes, each 4-aligned;
// head and tail count bytes for ever (their difference is the use).
alignas(4) std::uint8_t ring[kRingBytes];
volatile std::uint32_t ring_head = 0;  // the handler's (and a send's)
volatile std::uint32_t ring_tail = 0;  // the receive thread's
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

// Frame bytes read in words, or in words merged by shifts, whatever their
// alignment (the processor has no unaligned loads).
using Half [[gnu::may_alias]] = std::uint16_t;
using Word [[gnu::may_alias]] = std::uint32_t;
static_assert(ETH_PAD_SIZE % 2 == 0 && MEM_ALIGNMENT % 2 == 0, "a received frame is 2-aligned");

// Words of bytes that start `kOffset` bytes into the word at `word`, up to
// the one at `stop` - 1, which holds the last: little-endian, each is the
// top of one word and the bottom of the next, four a turn. ARM code, where
// a shifted operand merges a word in two instructions.
template <unsigned kOffset>
[[gnu::always_inline, gnu::target("arm")]] inline void Merged(volatile std::uint32_t* port,
                                                              const Word* word, const Word* stop) {
  constexpr unsigned kRight = 8 * kOffset, kLeft = 32 - kRight;
  std::uint32_t low = *word++;
  for (; stop - word >= 4; word += 4) {
    const std::uint32_t w0 = word[0], w1 = word[1], w2 = word[2], w3 = word[3];
    *port = (low >> kRight) | (w0 << kLeft);
    *port = (w0 >> kRight) | (w1 << kLeft);
    *port = (w1 >> kRight) | (w2 << kLeft);
    *port = (w2 >> kRight) | (w3 << kLeft);
    low = w3;
  }
  for (; word != stop; ++word) {
    const std::uint32_t high = *word;
    *port = (low >> kRight) | (high << kLeft);
    low = high;
  }
}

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
  // ARM code, four words a turn: few instructions of the loop's own, and no
  // more registers than its frame of 32 bytes saves.
  [[gnu::noinline, gnu::target("arm")]] void Put(const std::uint8_t* data, std::size_t length) {
    for (; held != 0 && length > 0; --length) Byte(*data++);
    volatile std::uint32_t* const port = &Reg32(kData);
    const unsigned offset = reinterpret_cast<std::uintptr_t>(data) & 3;
    if (length >= 4) {
      const std::size_t words = length / 4;
      const auto* word = reinterpret_cast<const Word*>(data - offset);
      if (offset == 0) {
        const Word* const stop = word + words;
        for (; stop - word >= 4; word += 4) {
          const std::uint32_t w0 = word[0], w1 = word[1], w2 = word[2], w3 = word[3];
          *port = w0;
          *port = w1;
          *port = w2;
          *port = w3;
        }
        for (; word != stop; ++word) *port = *word;
      } else {
        const Word* const stop = word + words + 1;  // the last word read holds the last byte
        if (offset == 2)
          Merged<2>(port, word, stop);
        else if (offset == 1)
          Merged<1>(port, word, stop);
        else
          Merged<3>(port, word, stop);
      }
      data += 4 * words;
      length -= 4 * words;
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
  receive_masked = true;  // until the receive thread's first ArmReceive
  Reg16(kMmuCommand) = kMmuReset;
  allocation_pending = false;
  ring_tail = ring_head;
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

// A big-endian 16-bit field at `offset` of the top received frame.
unsigned FrameField(unsigned offset) {
  constexpr unsigned kFrame = 4;  // the frame after its status and count words
  Reg16(kPointer) = static_cast<std::uint16_t>(kPointerRx | kPointerRead | (kFrame + offset));
  const std::uint16_t half = Reg16(kData);
  return ((half & 0xFFu) << 8) | (half >> 8);
}

// Whether the top received frame may be shed: neither ARP nor a TCP segment
// that carries data, SYN, FIN or RST nor a DHCP client's datagram (a flood
// of bare ACKs, of datagrams, of pings may). Reads only the header fields
// it needs.
bool Sheddable() {
  const unsigned type = FrameField(12);
  if (type == 0x0806) return false;  // ARP
  if (type != 0x0800) return true;
  const unsigned header = (FrameField(14) >> 8 & 0x0F) * 4;
  const unsigned protocol = FrameField(22) & 0xFF;
  if (header < 20) return true;
  if (protocol == 6) {  // TCP: its header length and flags, and the datagram's length
    const unsigned word = FrameField(14 + header + 12);
    const unsigned payload = FrameField(16) - header - (word >> 12) * 4;
    return payload == 0 && (word & 0x07) == 0;  // FIN, SYN, RST
  }
  if (protocol != 17) return true;
  return FrameField(14 + header + 2) != 68;  // the DHCP client's port
}

constexpr std::uint32_t RecordBytes(std::uint16_t length) { return (2u + length + 3u) & ~3u; }

// The top received frame into the ring (or shed, or dropped when the ring
// has no room), then released. Interrupts off or in the handler.
void MoveReceivedFrame() {
  const std::uint32_t used = ring_head - ring_tail;
  if (used >= kShedAbove && Sheddable()) {
    ++counters.dropped_shed;
  } else if (const std::uint16_t length = ReceivedLength(); length == 0) {
    ++counters.dropped_bad;
  } else {
    std::uint32_t at = ring_head % kRingBytes;
    const std::uint32_t size = RecordBytes(length);
    const std::uint32_t skip = at + size > kRingBytes ? kRingBytes - at : 0;
    if (used + skip + size > kRingBytes) {
      ++counters.dropped_full;
    } else {
      if (skip != 0) {
        *reinterpret_cast<Half*>(ring + at) = kSkip;
        at = 0;
      }
      *reinterpret_cast<Half*>(ring + at) = length;
      ReadBytes(ring + at + 2, length);
      asm volatile("" ::: "memory");  // the record before the head that shows it
      ring_head = ring_head + skip + size;
    }
  }
  Reg16(kMmuCommand) = kMmuReleaseRx;
}

// Waits for the pending allocation, moving received frames out of the
// packet memory meanwhile. Interrupts off.
bool AllocationGranted() {
  bool waited = false;
  for (int polls = 0; polls < kAllocPolls; ++polls) {
    if ((Reg8(kInterruptStatus) & kIntAlloc) != 0) return true;
    if (polls > 8 && !ReceiveFifoEmpty()) {
      if (!waited) ++counters.send_waits;
      waited = true;
      MoveReceivedFrame();
      interrupted = true;  // as the interrupt would: the idle hook wakes the receive thread
    }
  }
  return false;
}

}  // namespace

int Transmit(netif*, pbuf* frame) {
  if (base == 0) return ERR_IF;
  const std::uint16_t length = static_cast<std::uint16_t>(frame->tot_len - ETH_PAD_SIZE);
  if (length > kMaxFrame - 4) return ERR_BUF;
  const std::uint32_t state = arch::InterruptsOff();
  if (!allocation_pending) {
    Reg16(kMmuCommand) = kMmuAllocate;
    allocation_pending = true;
  }
  if (!AllocationGranted()) {
    // The frames being sent hold the memory (the allocation stays pending
    // for the next frame); lwIP sends this one again later (TCP) or drops
    // it (ARP, UDP).
    ++counters.send_failed;
    arch::InterruptsRestore(state);
    return ERR_MEM;
  }
  allocation_pending = false;
  const std::uint8_t packet = Reg8(kAllocResult);
  if ((packet & kAllocFailed) != 0) {
    ++counters.send_failed;
    arch::InterruptsRestore(state);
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
  arch::InterruptsRestore(state);
  return ERR_OK;
}

int Drain(netif* interface, int limit) {
  int frames = 0;
  for (; frames < limit && ring_tail != ring_head; ++frames) {
    std::uint32_t at = ring_tail % kRingBytes;
    std::uint16_t length = *reinterpret_cast<const Half*>(ring + at);
    std::uint32_t skip = 0;
    if (length == kSkip) {
      skip = kRingBytes - at;
      at = 0;
      length = *reinterpret_cast<const Half*>(ring);
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(length + ETH_PAD_SIZE), PBUF_RAM);
    if (p != nullptr)
      std::memcpy(static_cast<std::uint8_t*>(p->payload) + ETH_PAD_SIZE, ring + at + 2, length);
    asm volatile("" ::: "memory");  // the copy before the tail that frees its room
    ring_tail = ring_tail + skip + RecordBytes(length);
    const std::uint32_t state = arch::InterruptsOff();
    ++(p != nullptr ? counters.received : counters.dropped_memory);
    arch::InterruptsRestore(state);
    if (p != nullptr && (net::Unanswerable(p) || interface->input(p, interface) != ERR_OK))
      pbuf_free(p);
  }
  return frames;
}

bool FramesWaiting() { return ring_tail != ring_head; }

void ArmReceive() {
  // Only the handler masks it, and a handler that did so has also set the
  // flag that brings the receive thread back here.
  if (!receive_masked) return;
  const std::uint32_t state = arch::InterruptsOff();
  receive_masked = false;
  Reg8(kInterruptMask) = kIntRx | kIntRxOverrun;
  arch::InterruptsRestore(state);
}

void InterruptHandler() {
  if (base == 0) return;
  const std::uint16_t bank = Reg16(kBankSelect);
  Bank(2);
  const std::uint8_t status = Reg8(kInterruptStatus);
  if ((status & kIntRxOverrun) != 0) {
    ++counters.dropped_overrun;
    Reg8(kInterruptStatus) = kIntRxOverrun;
  }
  int frames = 0;
  for (; frames < kFramesPerInterrupt && !ReceiveFifoEmpty(); ++frames) MoveReceivedFrame();
  // A flood must not keep the processor in this handler: past the bound
  // (or with the ring full) the receive thread's next turn arms it again.
  if (frames == kFramesPerInterrupt || kRingBytes - (ring_head - ring_tail) < RecordBytes(kMaxFrame)) {
    Reg8(kInterruptMask) = 0;
    receive_masked = true;
  }
  interrupted = true;
  Bank(bank & 0x7);
}

}  // namespace nic
