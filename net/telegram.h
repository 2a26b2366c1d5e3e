// The discovery telegram on UDP port 9806: one layout for the responder and
// for the PC tool. Plain constants only, so both sides can include it.
//
// Byte-packed; addresses are four bytes in network order, the transaction id
// is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telegram {

inline constexpr std::uint16_t kPort = 9806;

// Offsets from the start of the UDP payload.
inline constexpr std::size_t kTransactionId = 0;  // 4 bytes, little-endian
inline constexpr std::size_t kKind = 4;
inline constexpr std::size_t kVersion = 5;
inline constexpr std::size_t kMacAddress = 6;  // 6 bytes
inline constexpr std::size_t kIpAddress = 12;
inline constexpr std::size_t kNetmask = 16;
inline constexpr std::size_t kGateway = 20;
inline constexpr std::size_t kStaticAddress = 24;
inline constexpr std::size_t kHostName = 28;

inline constexpr std::size_t kMacLength = 6;
inline constexpr std::size_t kAddressLength = 4;
// An announcement carries the first 8 bytes of the host name, a set request
// all 16.
inline constexpr std::size_t kAnnouncedNameLength = 8;
inline constexpr std::size_t kFullNameLength = 16;

// An announcement is exactly this long; shorter telegrams are ignored.
inline constexpr std::size_t kAnnouncementLength = kHostName + kAnnouncedNameLength;  // 36
// A set request this long carries the whole host name.
inline constexpr std::size_t kSetRequestLength = kHostName + kFullNameLength;  // 44
// The responder's buffer: longer datagrams are cut to it.
inline constexpr std::size_t kBufferSize = 128;

enum class Kind : std::uint8_t { kQuery = 0, kAnnouncement = 1, kSetConfig = 2 };

inline constexpr std::uint8_t kVersionCurrent = 0x10;
// A set request is applied only with this version or later.
inline constexpr std::uint8_t kVersionMinimum = 0x10;

static_assert(kAnnouncementLength == 36);
static_assert(kSetRequestLength == 44);
static_assert(kSetRequestLength <= kBufferSize);

constexpr std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

constexpr void StoreLe32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace telegram
