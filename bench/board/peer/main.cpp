// The benchmark peer: lwIP's own HTTP server on the same board, from the
// board's start-up code, interrupt controller, tick and Ethernet driver,
// with no kernel: one loop waits for an interrupt, hands received frames to
// lwIP and runs lwIP's timers. It serves the firmware's three built-in files
// from a table lwIP's makefsdata generated, on 10.0.2.15 (qemu's user
// network forwards there), and reports lwIP's memory statistics and the
// deepest stack use on the host's standard error whenever they change.
#include <cstdint>
#include <cstring>

#include "processor.h"
#include "board.h"
#include "board_internal.h"
#include "board_map.h"
#include "lwip/apps/httpd.h"
#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/memp.h"
#include "lwip/netif.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "net_port.h"
#include "netif/ethernet.h"

extern "C" {
extern char __boot_stack_top[];
extern char BOOT_STACK[];  // board.ld's size of it, as the symbol's address
}

namespace {

constexpr std::uint32_t kStackPattern = 0xA5A5A5A5u;
constexpr std::uint32_t kReportMs = 100;

netif eth;

const char* const kPoolNames[] = {
#define LWIP_MEMPOOL(name, num, size, desc) desc,
#include "lwip/priv/memp_std.h"
};

using board::PutNumber;
using board::PutText;

// Fills the boot stack below the caller's frame, so the deepest use shows.
std::size_t BootStack() { return reinterpret_cast<std::uintptr_t>(BOOT_STACK); }

std::uint32_t* BootStackBottom() {
  return reinterpret_cast<std::uint32_t*>(__boot_stack_top - BootStack());
}

__attribute__((noinline)) void FillStack() {
  auto* word = BootStackBottom();
  auto* below = reinterpret_cast<std::uint32_t*>(__builtin_frame_address(0)) - 32;
  while (word < below) *word++ = kStackPattern;
}

std::size_t StackUse() {
  const auto* word = BootStackBottom();
  std::size_t untouched = 0;
  while (untouched < BootStack() && word[untouched / 4] == kStackPattern) untouched += 4;
  return BootStack() - untouched;
}

// The bytes of every pool's blocks in use.
std::size_t PoolBytes() {
  std::size_t bytes = 0;
  for (int i = 0; i < MEMP_MAX; ++i) bytes += memp_pools[i]->stats->used * memp_pools[i]->size;
  return bytes;
}

std::uint32_t Fingerprint() {
  std::uint32_t sum = lwip_stats.mem.used * 31u + StackUse();
  for (int i = 0; i < MEMP_MAX; ++i) sum = sum * 31u + memp_pools[i]->stats->used;
  return sum;
}

void PeerReport() {
  static std::uint32_t next_ms = 0;
  static std::uint32_t last = 0;
  const std::uint32_t now = sys_now();
  if (static_cast<std::int32_t>(now - next_ms) < 0) return;
  next_ms = now + kReportMs;
  const std::uint32_t print = Fingerprint();
  if (print == last) return;
  last = print;
  static char line[512];
  char* at = PutText(line, "peer: heap used ");
  at = PutNumber(at, lwip_stats.mem.used);
  at = PutText(at, " max ");
  at = PutNumber(at, lwip_stats.mem.max);
  at = PutText(at, " of ");
  at = PutNumber(at, MEM_SIZE);
  at = PutText(at, "; pools used ");
  at = PutNumber(at, PoolBytes());
  at = PutText(at, " bytes:");
  for (int i = 0; i < MEMP_MAX && at < line + 400; ++i) {
    if (memp_pools[i]->stats->used == 0) continue;
    at = PutText(at, " ");
    at = PutText(at, kPoolNames[i]);
    at = PutText(at, "=");
    at = PutNumber(at, memp_pools[i]->stats->used);
    at = PutText(at, "x");
    at = PutNumber(at, memp_pools[i]->size);
  }
  at = PutText(at, "; stack use ");
  at = PutNumber(at, StackUse());
  at = PutText(at, "/");
  at = PutNumber(at, BootStack());
  PutText(at, "\n")[0] = '\0';
  board::semihost::Error(line);
}

err_t EthernetInit(netif* interface) {
  interface->name[0] = 'e';
  interface->name[1] = '0';
  interface->output = etharp_output;
  interface->linkoutput = [](netif* n, pbuf* p) -> err_t {
    return static_cast<err_t>(nic::Transmit(n, p));
  };
  interface->mtu = 1500;
  interface->hwaddr_len = 6;
  const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::memcpy(interface->hwaddr, mac, sizeof mac);
  nic::SetStationAddress(mac);
  interface->flags =
      NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

// One turn: wait for an interrupt (the tick or a frame), then the frames and
// lwIP's timers. The wait runs with IRQs masked, so an interrupt that comes
// between the check and the wait still ends it.
void PeerPoll() {
  const std::uint32_t state = arch::InterruptsOff();
  bool frames = nic::TakeInterrupt();
  if (!frames) board::WaitForInterrupt();
  arch::InterruptsRestore(state);
  if (!frames) frames = nic::TakeInterrupt();
  if (frames) {
    // Every frame the driver holds: the peer has no threads to let run.
    nic::Drain(&eth, INT32_MAX);
    nic::ArmReceive();
  }
  sys_check_timeouts();
  PeerReport();
}

[[noreturn]] void PeerLoop() {
  for (;;) PeerPoll();
}

}  // namespace

// The driver asks whether lwIP should see a frame at all; the peer's lwIP
// answers every one, as lwIP does.
namespace net {
bool Unanswerable(const pbuf*) { return false; }
}  // namespace net

namespace arch {
// A fault (the board's start-up code names it).
void Panic(const char* what, const void* address) {
  static char text[96];
  char* at = PutText(text, "peer: fault: ");
  at = PutText(at, what);
  at = PutText(at, " at ");
  at = PutNumber(at, reinterpret_cast<std::uintptr_t>(address));
  PutText(at, "\n")[0] = '\0';
  board::semihost::Error(text);
  board::semihost::Exit(70);
}
}  // namespace arch

namespace kernel {
void Fatal(const char* what) { arch::Panic(what, nullptr); }
}  // namespace kernel

extern "C" {

u32_t sys_now(void) { return static_cast<u32_t>(board::TickMilliseconds()); }

void torva_lwip_assert(const char* message, const char* file, int line) {
  static char text[256];
  char* at = PutText(text, "peer: lwIP assertion: ");
  at = PutText(at, message);
  at = PutText(at, " (");
  at = PutText(at, file);
  at = PutText(at, ":");
  at = PutNumber(at, static_cast<unsigned long>(line));
  PutText(at, ")\n")[0] = '\0';
  board::semihost::Error(text);
  board::semihost::Exit(70);
}

uint32_t torva_lwip_rand(void) {
  static std::uint32_t state = 0x2545F491u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state + static_cast<std::uint32_t>(board::TickMilliseconds());
}

[[noreturn]] void board_start() {
  for (auto** f = __init_array_start; f != __init_array_end; ++f) (*f)();
  FillStack();
  board::TickStart();
  lwip_init();
  if (!nic::Reset(board::kEthernetBase)) board::semihost::Exit(1);
  ip4_addr_t address, mask, gateway;
  IP4_ADDR(&address, 10, 0, 2, 15);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gateway, 10, 0, 2, 2);
  netif_add(&eth, &address, &mask, &gateway, nullptr, EthernetInit, ethernet_input);
  netif_set_default(&eth);
  netif_set_up(&eth);
  board::IrqAttach(board::kIrqEthernet, nic::InterruptHandler);
  nic::ArmReceive();
  httpd_init();
  board::semihost::Error("peer: lwIP httpd on 10.0.2.15:80\n");
  PeerLoop();
}

void* __dso_handle = nullptr;
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }

}  // extern "C"
