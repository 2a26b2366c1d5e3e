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

constexpr int kAllocPolls = 100;  // a free packet is granted within microseconds
constexpr std::uint16_t kMaxFrame = 1518;

std::uintptr_t base = 0;
volatile bool interrupted = false;
std::uint32_t dropped = 0;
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

int Transmit(netif*, pbuf* frame) {
  if (base == 0) return ERR_IF;
  const std::uint16_t length = static_cast<std::uint16_t>(frame->tot_len - ETH_PAD_SIZE);
  if (length > kMaxFrame - 4) return ERR_BUF;
  if (!allocation_pending) {
    Reg16(kMmuCommand) = kMmuAllocate;
    allocation_pending = true;
  }
  int polls = 0;
  while ((Reg8(kInterruptStatus) & kIntAlloc) == 0) {
    if (++polls == kAllocPolls) {
      // The packet memory holds received frames not read yet: lwIP sends
      // this frame again later (TCP) or drops it (ARP, UDP).
      ++dropped;
      return ERR_MEM;
    }
  }
  allocation_pending = false;
  const std::uint8_t packet = Reg8(kAllocResult);
  if ((packet & kAllocFailed) != 0) {
    ++dropped;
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

int Drain(netif* interface) {
  int frames = 0;
  while ((Reg16(kFifoPorts) & kRxFifoEmpty) == 0) {
    Reg16(kPointer) = kPointerRx | kPointerAutoIncrement | kPointerRead;
    const std::uint32_t head = Reg32(kData);  // status, then count
    const auto status = static_cast<std::uint16_t>(head);
    const auto count = static_cast<std::uint16_t>((head >> 16) & 0x07FE);
    std::uint16_t length = count >= 6 ? static_cast<std::uint16_t>(count - 6) : 0;
    if ((status & kRxOddFrame) != 0) ++length;
    pbuf* p = nullptr;
    if ((status & kRxBadFrame) == 0 && length >= 14 && length <= kMaxFrame)
      p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(length + ETH_PAD_SIZE), PBUF_RAM);
    if (p != nullptr) {
      // The payload is aligned, so the frame after the pad is 2-aligned.
      auto* out = static_cast<std::uint8_t*>(p->payload) + ETH_PAD_SIZE;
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
    } else {
      ++dropped;
    }
    Reg16(kMmuCommand) = kMmuReleaseRx;
    if (p != nullptr && interface->input(p, interface) != ERR_OK) pbuf_free(p);
    ++frames;
  }
  return frames;
}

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
    ++dropped;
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

std::uint32_t DroppedFrames() { return dropped; }

}  // namespace smc
