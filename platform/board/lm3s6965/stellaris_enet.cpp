// Driver of the LM3S6965's Ethernet MAC (at 0x40048000 on NVIC line 42).
//
// The controller keeps received frames in its own receive FIFO, whole
// frames one after another, each read through the 32-bit data register as a
// 16-bit length (of the length field, the frame and its FCS), the frame's
// bytes and the FCS. A frame to send goes the same way into the transmit
// FIFO: its length less the 14 header bytes, then the frame, then a write
// to TR sends it. The FIFOs are apart: a send never waits for received
// frames to leave.
//
// With 64 KB of RAM in all there is no ring of received frames in RAM:
// they wait in the controller's FIFO. The interrupt handler only masks the
// receive interrupt and sets the flag (TakeInterrupt); the receive thread
// then reads frames straight from the FIFO into lwIP's pbufs (Drain), a
// bounded batch at a time, and unmasks it (ArmReceive). When the FIFO is
// half full Drain sheds datagrams (all but the DHCP client's), ICMP, other
// protocols and bare TCP ACKs, keeping ARP and the TCP segments that carry
// data, SYN, FIN or RST. A frame the FIFO has no room for is the
// controller's loss (FOV, counted as dropped_overrun; qemu holds such frames
// back in its own queue and reports only those too long for it); nothing
// here can be full, so dropped_full stays 0.
//
// The length field's two bytes sit where lwIP's ETH_PAD_SIZE pad goes, so
// the FIFO's words map onto a pbuf's words one to one, both ways.
//
// The PHY stays as it comes out of reset: qemu models none behind the MII
// registers, and the link is not watched.
#include <cstring>

#include "../../kernel/kernel_port.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "net_port.h"

namespace nic {
namespace {

// Register offsets.
constexpr unsigned kRis = 0x00;  // read: raw interrupt status; write: IACK
constexpr unsigned kIm = 0x04;
constexpr unsigned kRctl = 0x08;
constexpr unsigned kTctl = 0x0C;
constexpr unsigned kData = 0x10;
constexpr unsigned kIa0 = 0x14;  // station address bytes 0-3
constexpr unsigned kIa1 = 0x18;  // bytes 4-5
constexpr unsigned kThr = 0x1C;
constexpr unsigned kNp = 0x34;  // frames in the receive FIFO
constexpr unsigned kTr = 0x38;

constexpr std::uint32_t kIntRx = 0x01;
constexpr std::uint32_t kIntOverrun = 0x08;  // FOV: a frame the FIFO could not take
constexpr std::uint32_t kIntAll = 0x7F;

constexpr std::uint32_t kRctlRxEnable = 0x01;
constexpr std::uint32_t kRctlRejectBadCrc = 0x08;
constexpr std::uint32_t kRctlResetFifo = 0x10;
constexpr std::uint32_t kTctlTxEnable = 0x01;
constexpr std::uint32_t kTctlPad = 0x02;  // short frames padded to 60 bytes
constexpr std::uint32_t kTctlCrc = 0x04;  // the FCS appended by the controller
constexpr std::uint32_t kThrOff = 0x3F;   // no early start: a frame goes at TR
constexpr std::uint32_t kTrNewTx = 0x01;  // set to send; reads 1 until sent

constexpr std::uint32_t kHeader = 14;
constexpr std::uint32_t kMaxFrame = 1518;
constexpr std::uint32_t kFcs = 4;
constexpr int kSendPolls = 20000;  // a send's wait for the frame before it to go
// Frames in the receive FIFO (NP) from which Drain sheds: half of the 31
// that qemu's FIFO holds (the part's 2 KB hold about as many short ones).
constexpr std::uint32_t kShedFrom = 16;

static_assert(ETH_PAD_SIZE == 2, "the FIFO's length field takes the pad's place");
static_assert(MEM_ALIGNMENT % 4 == 0, "a heap pbuf's payload is word-aligned");

std::uintptr_t base = 0;
volatile bool receive_masked = true;
// Of the counts (net_port.h), dropped_overrun is the handler's, the rest
// the receive thread's.

volatile std::uint32_t& Reg(unsigned offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(base + offset);
}

using Word [[gnu::may_alias]] = std::uint32_t;

// A word from any address: memcpy is a plain load where the processor
// allows unaligned ones.
std::uint32_t Load(const std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Bytes gathered into the transmit FIFO's words, little-endian, carrying up
// to three across the pieces of a pbuf chain.
struct DataWriter {
  std::uint32_t pending = 0;
  unsigned held = 0;  // bytes in `pending`
  void Byte(std::uint8_t byte) {
    pending |= std::uint32_t{byte} << (8 * held);
    if (++held == 4) {
      Reg(kData) = pending;
      pending = 0;
      held = 0;
    }
  }
  void Put(const std::uint8_t* data, std::size_t length) {
    for (; held != 0 && length > 0; --length) Byte(*data++);
    volatile std::uint32_t* const port = &Reg(kData);
    // A piece may start anywhere (a reference to the image's constants).
    for (; length >= 16; length -= 16, data += 16) {
      const std::uint32_t w0 = Load(data), w1 = Load(data + 4), w2 = Load(data + 8),
                          w3 = Load(data + 12);
      *port = w0;
      *port = w1;
      *port = w2;
      *port = w3;
    }
    for (; length >= 4; length -= 4, data += 4) *port = Load(data);
    for (; length > 0; --length) Byte(*data++);
  }
  void Finish() {
    if (held != 0) Reg(kData) = pending;  // the bytes past the frame are ignored
  }
};

}  // namespace

bool Reset(std::uintptr_t at) {
  if (at == 0) return false;
  base = at;
  Reg(kIm) = 0;  // all enabled out of reset
  receive_masked = true;  // until the receive thread's first ArmReceive
  Reg(kRctl) = kRctlResetFifo;  // receiver off, its FIFO emptied
  Reg(kTctl) = 0;
  Reg(kRis) = kIntAll;  // acknowledging TXER also empties the transmit FIFO
  interrupted = false;
  Reg(kIa0) = 0;
  Reg(kIa1) = 0;
  Reg(kThr) = kThrOff;
  Reg(kTctl) = kTctlTxEnable | kTctlPad | kTctlCrc;
  Reg(kRctl) = kRctlRxEnable | kRctlRejectBadCrc;
  return true;
}

void SetStationAddress(const std::uint8_t (&mac)[6]) {
  Reg(kIa0) = std::uint32_t{mac[0]} | std::uint32_t{mac[1]} << 8 | std::uint32_t{mac[2]} << 16 |
              std::uint32_t{mac[3]} << 24;
  Reg(kIa1) = std::uint32_t{mac[4]} | std::uint32_t{mac[5]} << 8;
}

int Transmit(netif*, pbuf* frame) {
  if (base == 0) return ERR_IF;
  const std::uint32_t length = frame->tot_len - ETH_PAD_SIZE;
  if (frame->tot_len < ETH_PAD_SIZE + kHeader || length > kMaxFrame - kFcs) return ERR_BUF;
  // The frame before this one leaves the FIFO at once in qemu; a real
  // controller takes a frame's time on the wire.
  if ((Reg(kTr) & kTrNewTx) != 0) {
    ++counters.send_waits;
    int polls = 0;
    while ((Reg(kTr) & kTrNewTx) != 0 && ++polls < kSendPolls) {
    }
    if (polls == kSendPolls) {
      ++counters.send_failed;
      return ERR_MEM;
    }
  }
  // The FIFO's first word: the data length (the frame less its header) in
  // the pad's two bytes, then the frame.
  DataWriter writer;
  writer.pending = length - kHeader;
  writer.held = ETH_PAD_SIZE;
  std::size_t skip = ETH_PAD_SIZE;
  for (const pbuf* q = frame; q != nullptr; q = q->next) {
    const std::size_t s = skip < q->len ? skip : q->len;
    skip -= s;
    writer.Put(static_cast<const std::uint8_t*>(q->payload) + s, q->len - s);
  }
  writer.Finish();
  Reg(kTr) = kTrNewTx;
  return ERR_OK;
}

namespace {

std::uint32_t Field16(const std::uint8_t* at) { return std::uint32_t{at[0]} << 8 | at[1]; }

// Whether a received frame (`size` bytes at `eth`) may be shed: neither ARP
// nor a TCP segment that carries data, SYN, FIN or RST nor a DHCP client's
// datagram.
bool Sheddable(const std::uint8_t* eth, std::uint32_t size) {
  const std::uint32_t type = Field16(eth + 12);
  if (type == 0x0806) return false;  // ARP
  if (type != 0x0800 || size < kHeader + 20) return true;
  const std::uint8_t* ip = eth + kHeader;
  const std::uint32_t header = (ip[0] & 0x0Fu) * 4;
  if (header < 20) return true;
  if (ip[9] == 6) {  // TCP: its header length and flags, and the datagram's length
    if (size < kHeader + header + 14) return true;
    const std::uint8_t* tcp = ip + header;
    const std::uint32_t segment = header + (tcp[12] >> 4) * 4u;
    const std::uint32_t total = Field16(ip + 2);
    return total <= segment && (tcp[13] & 0x07) == 0;  // FIN, SYN, RST
  }
  if (ip[9] != 17 || size < kHeader + header + 4) return true;
  return Field16(ip + header + 2) != 68;  // the DHCP client's port
}

// Reads and drops `words` of the frame at the FIFO's head.
void Discard(std::uint32_t words) {
  volatile std::uint32_t* const port = &Reg(kData);
  while (words-- > 0) {
    const std::uint32_t dropped = *port;
    (void)dropped;
  }
}

}  // namespace

int Drain(netif* interface, int limit) {
  if (base == 0) return 0;
  std::uint32_t waiting = Reg(kNp);
  int frames = 0;
  for (; frames < limit && waiting > 0; ++frames, --waiting) {
    volatile std::uint32_t* const port = &Reg(kData);
    const std::uint32_t first = *port;
    const std::uint32_t fifo_bytes = first & 0xFFFF;  // length field, frame, FCS
    const std::uint32_t words = (fifo_bytes + 3) / 4;
    const std::uint32_t size = fifo_bytes - 2 - kFcs;
    if (fifo_bytes < 2 + kHeader + kFcs || size > kMaxFrame) {
      ++counters.dropped_bad;
      Discard(words > 1 ? words - 1 : 0);
      continue;
    }
    // A heap pbuf of the frame's size: the pad and the frame, word-aligned.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(ETH_PAD_SIZE + size), PBUF_RAM);
    if (p == nullptr) {
      ++counters.dropped_memory;
      Discard(words - 1);
      continue;
    }
    auto* out = static_cast<Word*>(p->payload);
    *out++ = first;  // its length field is the pad
    const std::uint32_t whole = (ETH_PAD_SIZE + size) / 4;  // words all frame
    std::uint32_t i = 1;
    for (; i + 4 <= whole; i += 4, out += 4) {
      const std::uint32_t w0 = *port, w1 = *port, w2 = *port, w3 = *port;
      out[0] = w0;
      out[1] = w1;
      out[2] = w2;
      out[3] = w3;
    }
    for (; i < whole; ++i) *out++ = *port;
    if (const std::uint32_t tail = (ETH_PAD_SIZE + size) % 4; tail != 0) {
      const std::uint32_t w = *port;  // the frame's last bytes, then the FCS's first
      auto* last = reinterpret_cast<std::uint8_t*>(out);
      for (std::uint32_t k = 0; k < tail; ++k) last[k] = static_cast<std::uint8_t>(w >> (8 * k));
      ++i;
    }
    Discard(words - i);  // the rest of the FCS
    const auto* eth = static_cast<const std::uint8_t*>(p->payload) + ETH_PAD_SIZE;
    if (waiting >= kShedFrom && Sheddable(eth, size)) {
      ++counters.dropped_shed;
      pbuf_free(p);
      continue;
    }
    ++counters.received;
    if (net::Unanswerable(p) || interface->input(p, interface) != ERR_OK) pbuf_free(p);
  }
  return frames;
}

bool FramesWaiting() { return base != 0 && Reg(kNp) != 0; }

void ArmReceive() {
  // Only the handler masks it, and a handler that did so has also set the
  // flag that brings the receive thread back here.
  if (!receive_masked) return;
  const std::uint32_t state = arch::InterruptsOff();
  // The status bit stays set from the frames Drain has read; a frame after
  // the acknowledgement sets it again, and one before it is in NP.
  Reg(kRis) = kIntRx;
  if (Reg(kNp) != 0) interrupted = true;
  receive_masked = false;
  Reg(kIm) = kIntRx | kIntOverrun;
  arch::InterruptsRestore(state);
}

void InterruptHandler() {
  if (base == 0) return;
  const std::uint32_t status = Reg(kRis) & Reg(kIm);
  if ((status & kIntOverrun) != 0) {
    ++counters.dropped_overrun;
    Reg(kRis) = kIntOverrun;
  }
  // The frames stay in the FIFO until the receive thread's turn.
  if ((status & kIntRx) != 0) {
    Reg(kIm) = kIntOverrun;
    receive_masked = true;
  }
  interrupted = true;
}

}  // namespace nic
