// The configuration records kept in non-volatile memory. The platform's
// interface set-up and DHCP client read and update them; the firmware's
// net/ units hold the RAM copies and move them to and from the EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kNetConfigAddress = 64;
inline constexpr std::uint32_t kOsConfigAddress = 0;
inline constexpr std::size_t kInterfaceNameField = 9;
inline constexpr std::size_t kHostNameField = 16;

// Byte-packed; multi-byte fields are byte sequences, addresses in network
// order (a.b.c.d stored as a, b, c, d).
struct NetConfigRecord {
  std::uint8_t record_size;  // 32 in a valid image
  char interface_name[kInterfaceNameField];
  std::uint8_t mac_address[6];
  std::uint8_t ip_address[4];
  std::uint8_t netmask[4];
  std::uint8_t gateway[4];
  std::uint8_t static_address[4];
};
static_assert(sizeof(NetConfigRecord) == 32);
static_assert(alignof(NetConfigRecord) == 1);

struct OsConfigRecord {
  std::uint8_t record_size;  // 19 in a saved image
  char tag[2];               // 'O', 'S'
  char host_name[kHostNameField];  // NUL-terminated when shorter than 16
};
static_assert(sizeof(OsConfigRecord) == 19);
static_assert(alignof(OsConfigRecord) == 1);

extern NetConfigRecord confnet;
extern OsConfigRecord confos;

// Reads the network record; 0 when a valid record for `ifname` was read,
// else -1 (a read failure leaves the RAM copy; a wrong image resets it to
// zeros with the MAC all 0xFF).
int SysNetLoadConfig(const char* ifname);
// Writes the network record (record_size set to 32); 0 or -1.
int SysNetSaveConfig();
// Writes the OS record (19, 'O', 'S' set first); 0 or -1.
int SysSaveConfig();
// Reads the OS record; 0 when it holds 19, 'O', 'S'; else -1.
int SysLoadConfig();

// Field helpers: an address field as the 32-bit value the socket calls take
// (the bytes keep their order in memory, so the value is in network order).
std::uint32_t ConfigAddress(const std::uint8_t (&field)[4]);
void SetConfigAddress(std::uint8_t (&field)[4], std::uint32_t address);
