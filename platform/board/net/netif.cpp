// The Ethernet device "eth0" over lwIP: the stack's start (NetInit), the
// receive thread "rxi1" that feeds it and runs its timers, the interface
// set-up's primitives (its rules are platform/services/netif_setup.h),
// routes and address texts.
//
// rxi1 sleeps until the controller's interrupt wakes it (through the idle
// thread's hook: the handler only sets a flag) or lwIP's next timer is due;
// it then hands a batch of received frames (the interrupt handler has moved
// them out of the controller) to lwIP, sends what the sockets queued and
// runs the timers. It runs above the service threads, so when frames still
// wait after a batch it blocks until the idle thread's hook or the next
// tick: a flood costs the services a batch per turn, never their turn.
// rxi1 also takes the sockets' writes into lwIP and sends them (tcp.cpp), so
// lwIP's output path runs on its stack; other threads still call lwIP
// directly for set-up and closing, and a timeout they start is run by rxi1 at
// its next round, at most a TCP timer period late.
#include "lwip/netif.h"

#include <cstring>

#include "../../kernel/kernel_port.h"
#include "../../services/netif_setup.h"
#include "../board_internal.h"
#include "board_map.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/timeouts.h"
#include "net_port.h"
#include "netif/ethernet.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/netif.h"

namespace net {

bool Present(const char* ifname);
int RunDhcp(std::uint32_t wait_ms);  // dhcp.cpp
void StartHostName();
void ReceiveInterrupted();

namespace {

constexpr int kReceivePriority = 9;
constexpr std::size_t kReceiveStack = 1024;
constexpr std::uint32_t kLongestSleepMs = 250;       // TCP's timer period
constexpr std::uint32_t kMemoryRetryMs = 10;         // a send copy that found no heap
constexpr int kReceiveBatch = 16;                    // frames per turn
constexpr std::uint32_t kReportMs = 1000;            // the drop report's period

struct netif eth;
bool added = false;
std::uint8_t hardware_address[6];
ThreadRecord* receiver = nullptr;
bool receiver_blocked = false;
bool output_requested = false;

bool datagrams_requested = false;

void SendQueued() {
  if (datagrams_requested) {
    datagrams_requested = false;
    SendQueuedDatagrams();
  }
  SendHeldTcpOutput();  // the last round's, before this round holds more
  if (!output_requested) return;
  // A copy that found no heap keeps the request for the next round, soon.
  output_requested = TakeTcpWrites();
}

// Segments for no connection: lwIP answers each with a RST, a send. A
// flood of them would keep rxi1 sending; one a millisecond is answered,
// the others dropped (counted).
std::uint32_t unanswered = 0;
std::uint64_t last_answer_ms = 0;

std::uint16_t Field16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

}  // namespace

// Not inlined: its frame stays off the input path below Drain.
[[gnu::noinline]] bool Unanswerable(const pbuf* frame) {
  const auto* eth = static_cast<const std::uint8_t*>(frame->payload) + ETH_PAD_SIZE;
  if (frame->len < ETH_PAD_SIZE + 14 + 20 + 20 || Field16(eth + 12) != 0x0800) return false;
  const std::uint8_t* ip = eth + 14;
  const unsigned header = (ip[0] & 0x0F) * 4u;
  if (ip[9] != 6 || header < 20 || frame->len < ETH_PAD_SIZE + 14 + header + 20) return false;
  const std::uint8_t* tcp = ip + header;
  if ((tcp[13] & (TCP_SYN | TCP_RST)) != 0) return false;  // a SYN opens, a RST is never answered
  std::uint32_t source, destination;
  std::memcpy(&source, ip + 12, sizeof source);
  std::memcpy(&destination, ip + 16, sizeof destination);
  const std::uint16_t from = Field16(tcp), to = Field16(tcp + 2);
  const tcp_pcb* const lists[] = {tcp_active_pcbs, tcp_tw_pcbs};
  for (const tcp_pcb* list : lists) {
    for (const tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb->local_port == to && pcb->remote_port == from &&
          ip4_addr_get_u32(&pcb->remote_ip) == source &&
          (ip4_addr_get_u32(&pcb->local_ip) == destination || ip4_addr_isany_val(pcb->local_ip)))
        return false;
    }
  }
  if (kernel::NowMs() != last_answer_ms) {
    last_answer_ms = kernel::NowMs();
    return false;
  }
  ++unanswered;
  return true;
}

namespace {

// One line on the host's standard error, at most once a period, when the
// controller's frames were lost or a send waited since the last one:
//   torva: board: eth0 received R; dropped: controller full O, ring full F,
//   shed S, bad B, no memory M, unanswered U; sends waited W, failed X
nic::Counters reported{};
std::uint32_t reported_unanswered = 0;
std::uint32_t reported_troubles = 0;
std::uint64_t next_report_ms = 0;

// Not inlined: its frame stays off the paths below Receiver.
[[gnu::noinline]] void ReportDrops() {
  // Most rounds: nothing lost or waited since the last look.
  const std::uint32_t troubles = nic::Troubles() + unanswered;
  if (troubles == reported_troubles) return;
  if (kernel::NowMs() < next_report_ms) return;
  reported_troubles = troubles;
  const nic::Counters now = nic::Count();
  if (now.dropped_overrun == reported.dropped_overrun && now.dropped_full == reported.dropped_full &&
      now.dropped_shed == reported.dropped_shed && now.dropped_bad == reported.dropped_bad &&
      now.dropped_memory == reported.dropped_memory && now.send_waits == reported.send_waits &&
      now.send_failed == reported.send_failed && unanswered == reported_unanswered)
    return;
  reported = now;
  reported_unanswered = unanswered;
  next_report_ms = kernel::NowMs() + kReportMs;
  static char line[192];
  using board::PutNumber;
  using board::PutText;
  char* at = PutText(line, "torva: board: eth0 received ");
  at = PutNumber(at, now.received);
  at = PutNumber(PutText(at, "; dropped: controller full "), now.dropped_overrun);
  at = PutNumber(PutText(at, ", ring full "), now.dropped_full);
  at = PutNumber(PutText(at, ", shed "), now.dropped_shed);
  at = PutNumber(PutText(at, ", bad "), now.dropped_bad);
  at = PutNumber(PutText(at, ", no memory "), now.dropped_memory);
  at = PutNumber(PutText(at, ", unanswered "), unanswered);
  at = PutNumber(PutText(at, "; sends waited "), now.send_waits);
  at = PutNumber(PutText(at, ", failed "), now.send_failed);
  PutText(at, "\n")[0] = '\0';
  board::semihost::Error(line);
}

// The receive thread's own timer for lwIP's next timeout: its expiry seldom
// moves between rounds (the TCP timer's period is 250 ms), so a round that
// leaves it as it is links no timer, as a wait with a deadline would.
TimerRecord wake_timer{nullptr, nullptr, 0, 0, [](void*) { PokeReceiver(); }, nullptr, false};
std::uint64_t wake_at = 0;  // NowMs() value, while it runs

// Not inlined: its frame stays off the paths below Receiver.
[[gnu::noinline]] void WakeBy(std::uint64_t until) {
  if (wake_timer.running && wake_at <= until) return;  // an earlier wake only costs a round
  const std::uint32_t ticks = kernel::TicksUntil(until);
  kernel::TimerLink(&wake_timer, ticks == 0 ? 1 : ticks, 0);
  wake_at = until;
}

void Receiver(void*) {
  SysThreadSetPriority(kReceivePriority);
  for (;;) {
    const bool more = added && nic::Drain(&eth, kReceiveBatch) == kReceiveBatch &&
                      nic::FramesWaiting();
    SendQueued();
    StartHostName();  // DHCP messages carry the host name as it is now
    sys_check_timeouts();
    if (added) {
      ReportDrops();
      nic::ArmReceive();  // frames waiting raise the flag at once
    }
    std::uint32_t sleep = sys_timeouts_sleeptime();
    if (sleep > kLongestSleepMs) sleep = kLongestSleepMs;
    if (output_requested && sleep > kMemoryRetryMs) sleep = kMemoryRetryMs;
    if (more) sleep = 1;  // the next tick, or the idle hook when all else waits
    WakeBy(kernel::NowMs() + (sleep == 0 ? 1 : sleep));
    receiver_blocked = true;
    kernel::Block(0);
    receiver_blocked = false;
  }
}

err_t EthernetInit(struct netif* interface) {
  interface->name[0] = 'e';
  interface->name[1] = 'n';
  interface->mtu = 1500;
  interface->hwaddr_len = ETH_HWADDR_LEN;
  interface->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  interface->output = etharp_output;
  interface->linkoutput = [](struct netif* n, struct pbuf* p) {
    return static_cast<err_t>(nic::Transmit(n, p));
  };
  return ERR_OK;
}

// lwIP routes through the interface's subnet by itself.
int SetAddress(std::uint32_t address, std::uint32_t mask) {
  if (!added) return -1;
  ip4_addr_t a, m;
  ip4_addr_set_u32(&a, address);
  ip4_addr_set_u32(&m, mask);
  netif_set_ipaddr(&eth, &a);
  netif_set_netmask(&eth, &m);
  netif_set_up(&eth);
  netif_set_link_up(&eth);
  return 0;
}

int SetMac(const std::uint8_t (&mac)[6]) {
  SetHardwareAddress(mac);
  return 0;
}

const std::uint8_t* MacInUse() { return hardware_address; }

const services::NetifPort kNetifPort = {SetAddress, SetMac, MacInUse, RunDhcp};

// devEth0's initialisation: the controller and the interface, still without
// hardware address and down.
int EthInit(DeviceRecord* device) {
  if (added) return 0;
  const std::uintptr_t at = device->base != 0 ? device->base : board::kEthernetBase;
  if (!nic::Reset(at)) return -1;
  ip4_addr_t none;
  ip4_addr_set_zero(&none);
  if (netif_add(&eth, &none, &none, &none, nullptr, EthernetInit, ethernet_input) == nullptr)
    return -1;
  netif_set_default(&eth);
  added = true;
  services::NetifUsePort(&kNetifPort);
  board::IdleHookAdd(ReceiveInterrupted);
  board::IrqAttach(device->irq != 0 ? device->irq : board::kIrqEthernet, nic::InterruptHandler);
  PokeReceiver();  // arms the receive interrupt
  return 0;
}

}  // namespace

netif& Interface() { return eth; }
bool InterfaceAdded() { return added; }

// The idle thread's hook: the interrupt handler's flag becomes a wake.
// Output held back for a writer's next step goes out once every thread waits.
void ReceiveInterrupted() {
  if (nic::TakeInterrupt() || TcpOutputHeld()) PokeReceiver();
}

void RequestUdpOutput() {
  datagrams_requested = true;
  PokeReceiver();
}

void RequestTcpOutput() {
  output_requested = true;
  PokeReceiver();
}

void NoteTcpOutput() { output_requested = true; }

void PokeReceiver() {
  if (receiver_blocked) kernel::Wake(receiver);
}

void SetHardwareAddress(const std::uint8_t (&mac)[6]) {
  std::memcpy(hardware_address, mac, sizeof hardware_address);
  std::memcpy(eth.hwaddr, mac, sizeof hardware_address);
  nic::SetStationAddress(mac);
}

const std::uint8_t (&HardwareAddress())[6] { return hardware_address; }

bool Present(const char* ifname) {
  return ifname != nullptr && added && SysDeviceLookup(ifname) == &devEth0;
}

}  // namespace net

// lwIP's platform calls.
extern "C" {

u32_t sys_now(void) { return SysGetTickCount(); }

void* torva_lwip_malloc(size_t size) { return SysHeapAlloc(size); }
void* torva_lwip_calloc(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  return SysHeapAllocClear(count * size);
}
void torva_lwip_free(void* memory) { SysHeapFree(memory); }

std::uint32_t torva_lwip_rand(void) {
  // xorshift, seeded from the tick and the hardware address at first use.
  static std::uint32_t x = 0;
  if (x == 0) {
    std::uint32_t seed = SysGetTickCount() * 2654435761u;
    for (std::uint8_t b : net::HardwareAddress()) seed = (seed ^ b) * 16777619u;
    x = seed != 0 ? seed : 1;
  }
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The panic names lwIP's source line: "lwIP: <message> (<file>:<line>)".
void torva_lwip_assert(const char* message, const char* file, int line) {
  static char text[160];
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  char digits[12];
  *board::PutNumber(digits, line > 0 ? static_cast<unsigned>(line) : 0) = '\0';
  std::size_t at = 0;
  auto put = [&](const char* piece) {
    for (; *piece != '\0' && at + 1 < sizeof text; ++piece) text[at++] = *piece;
  };
  put("lwIP: ");
  put(message);
  put(" (");
  put(base);
  put(":");
  put(digits);
  put(")");
  text[at] = '\0';
  kernel::Fatal(text);
}

}  // extern "C"

namespace board {

void NetInit() {
  lwip_init();
  net::receiver = SysThreadCreate("rxi1", net::Receiver, nullptr, net::kReceiveStack);
}

}  // namespace board

// clang-format off
DeviceRecord devEth0{
    nullptr, "eth0", 3 /* Ethernet controller */, 0, 0, nullptr, nullptr,
    net::EthInit,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // no file operations
// clang-format on

int SysNetIfConfig(const char* ifname, const std::uint8_t* mac, std::uint32_t address,
                   std::uint32_t mask) {
  if (!net::Present(ifname)) return -1;
  return services::NetifConfig(mac, address, mask);
}

// lwIP routes through the interface's subnet and one default gateway, which is
// the only route the firmware adds; others are refused.
int SysIpRouteAdd(std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway,
                  DeviceRecord* device) {
  if (device != &devEth0 || !net::InterfaceAdded() || destination != 0 || mask != 0) return -1;
  ip4_addr_t g;
  ip4_addr_set_u32(&g, gateway);
  netif_set_gw(&net::Interface(), &g);
  return 0;
}
