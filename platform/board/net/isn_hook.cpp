// The board's initial sequence numbers (lwIP's LWIP_HOOK_TCP_ISN) over
// isn.h, with the key from the best entropy the board has at boot:
//
// - a 16-byte seed in the EEPROM image (kSeedAddress, clear of the OS record
//   at 0 and the network record at 64), renewed at every boot from the pool
//   below, so each boot's key also carries what every earlier boot gathered;
// - the microsecond phase of the board's tick at the boot's first IPv4 frames
//   (the DHCP exchange, the first SYN) and at the DHCP set-up: under qemu
//   it follows the host's scheduling, on hardware the crystals' drift;
// - the hardware address (no secret, but it tells boards apart that share
//   an image).
//
// The key is made from the pool when the first number is needed and kept
// for the boot; the new seed is derived under another label, so the stored
// seed tells nothing of the key in use.
#include <cstring>

#include "board_port.h"
#include "isn.h"
#include "lwip/ip4_addr.h"
#include "lwip/pbuf.h"
#include "net_port.h"
#include "torva/nvmem.h"

namespace net {
namespace {

constexpr std::uint32_t kSeedAddress = 480;
constexpr std::size_t kSeedLength = 16;
static_assert(kSeedAddress + kSeedLength <= kNvMemSize);
constexpr std::uint8_t kKeyDomain = 1;
constexpr std::uint8_t kSeedDomain = 2;
// Frames whose arrival is mixed in before the key exists.
constexpr int kFramesSampled = 64;

isn::Pool pool;
isn::Key key;
bool seed_mixed = false;
bool keyed = false;
int frames_sampled = 0;

std::uint64_t Micros() { return board::TickMicroseconds(); }

void MixMicros() {
  const std::uint64_t micros = Micros();
  pool.Mix(&micros, sizeof micros);
}

void MixSeed() {
  if (seed_mixed) return;
  seed_mixed = true;
  std::uint8_t seed[kSeedLength];
  if (SysNvMemLoad(kSeedAddress, seed, sizeof seed) == 0) pool.Mix(seed, sizeof seed);
  pool.Mix(HardwareAddress(), sizeof HardwareAddress());
}

const isn::Key& Key() {
  if (!keyed) {
    MixSeed();
    MixMicros();
    key = pool.Derive(kKeyDomain);
    keyed = true;
  }
  return key;
}

}  // namespace

// Called once the DHCP set-up is done (thread main: a save sleeps).
void RenewIsnSeed() {
  MixSeed();
  MixMicros();
  const isn::Key seed = pool.Derive(kSeedDomain);
  SysNvMemSave(kSeedAddress, seed.bytes, sizeof seed.bytes);
}

}  // namespace net

extern "C" unsigned long torva_tcp_isn(const struct ip4_addr* local_ip, unsigned short local_port,
                                       const struct ip4_addr* remote_ip,
                                       unsigned short remote_port) {
  return isn::InitialSequence(net::Key(), ip4_addr_get_u32(local_ip), lwip_htons(local_port),
                              ip4_addr_get_u32(remote_ip), lwip_htons(remote_port), net::Micros());
}

// lwIP's LWIP_HOOK_IP4_INPUT: never takes the frame, only notes its time.
extern "C" int torva_ip4_input(struct pbuf*, struct netif*) {
  if (!net::keyed && net::frames_sampled < net::kFramesSampled) {
    ++net::frames_sampled;
    net::MixMicros();
  }
  return 0;
}
