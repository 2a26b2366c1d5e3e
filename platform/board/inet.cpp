// Address texts: the C library's inet_addr and inet_ntoa, which newlib does
// not have. inet_addr takes what inet_aton takes: one to four parts, each
// decimal, octal (leading 0) or hexadecimal (0x), the last filling the
// remaining bytes.
#include <cstdint>
#include <cstdio>

#include "torva/netif.h"

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

bool ParsePart(const char*& at, std::uint32_t& value) {
  unsigned base = 10;
  if (*at == '0') {
    base = 8;
    if (at[1] == 'x' || at[1] == 'X') {
      base = 16;
      at += 2;
    }
  }
  bool digits = base == 8;  // a lone "0" is a number
  std::uint64_t v = 0;
  for (;; ++at) {
    const char c = *at;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return false;
    digits = true;
  }
  value = static_cast<std::uint32_t>(v);
  return digits;
}

}  // namespace

std::uint32_t SysInetAddr(const char* text) {
  if (text == nullptr) return kNone;
  std::uint32_t parts[4];
  int count = 0;
  const char* at = text;
  for (;;) {
    if (count == 4 || !ParsePart(at, parts[count])) return kNone;
    ++count;
    if (*at != '.') break;
    ++at;
  }
  if (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\n') return kNone;
  std::uint32_t host = parts[count - 1];
  const std::uint32_t last_max = count == 1 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (8 * (count - 1));
  if (host > last_max) return kNone;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return kNone;
    host |= parts[i] << (24 - 8 * i);
  }
  // Network order: the first byte in memory is the most significant part.
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
      static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  std::uint32_t address;
  __builtin_memcpy(&address, bytes, sizeof address);
  return address;
}

char* SysInetNtoa(std::uint32_t address) {
  static char text[16];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}
