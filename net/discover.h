// The discovery responder: a thread on UDP port 9806 that announces the
// device, answers queries with its network settings and host name, and
// stores new settings from a set request (used from the next start).
#pragma once

#include <cstdint>

#include "net/telegram.h"
#include "torva/kernel.h"

// The telegram as a record; net/telegram.h gives the same layout as offsets.
struct DiscoveryTelegram {
  std::uint8_t transaction_id[4];  // little-endian
  std::uint8_t kind;
  std::uint8_t protocol_version;
  std::uint8_t mac_address[6];
  std::uint8_t ip_address[4];
  std::uint8_t netmask[4];
  std::uint8_t gateway[4];
  std::uint8_t static_address[4];
  char host_name[telegram::kFullNameLength];  // 8 bytes in an announcement
};
static_assert(sizeof(DiscoveryTelegram) == telegram::kSetRequestLength);
static_assert(alignof(DiscoveryTelegram) == 1);

// (sender address in network order, sender port in host order, the 128-byte
// buffer, bytes received 1..128) -> bytes at the buffer's start to send back,
// at most 128; 0 or less sends nothing. May overwrite the buffer.
using DiscoveryCallbackFunc = int (*)(std::uint32_t address, std::uint16_t port,
                                      std::uint8_t* buffer, int length);

struct DiscoveryOptions {
  std::uint32_t sender_mask;  // network order; a sender passes when it has no bit outside it
  std::uint16_t port;         // host order
  std::uint32_t flags;        // bit 0: announce once at start
};
inline constexpr std::uint32_t kDiscoveryAnnounceAtStart = 1;

extern DiscoveryOptions disopt;
extern std::uint32_t xid;
extern DiscoveryCallbackFunc discovery_callback;

// Starts the responder thread "udisc". -1 when it was started before (nothing
// changes then) or the thread could not be created; 0 otherwise. Port 0
// selects 9806.
int SysRegisterDiscovery(std::uint32_t sender_mask, std::uint16_t port, std::uint32_t flags);
// Replaces the callback and returns the previous one; null drops every
// telegram.
DiscoveryCallbackFunc SysRegisterDiscoveryCallback(DiscoveryCallbackFunc callback);
// The built-in callback: answers queries, applies valid set requests.
int SysDiscoveryHandler(std::uint32_t address, std::uint16_t port, std::uint8_t* buffer,
                        int length);
// Builds the announcement in the 128-byte buffer; returns 36.
int SysDiscoveryAnnTele(std::uint8_t* buffer);
// Copies a set request into the records and saves them; the result of saving
// the network record.
int SysDiscoveryAppConf(std::uint8_t* buffer);
// The responder's per-datagram rules, on the records as they are now: a
// sender passes the mask when it has no bit outside it; a reply goes to the
// sender when it is on the device's subnet, else by limited broadcast.
bool DiscoverySenderAdmitted(std::uint32_t sender);
std::uint32_t DiscoveryReplyAddress(std::uint32_t sender);
// The thread body; never returns.
[[noreturn]] void DiscoveryResponder(void* argument);
