#include "http/dencode.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;
constexpr int kTableFirstCode = 32;
constexpr int kTableSize = 96;  // character codes 32..127

// Indexed by character code minus 32: '+' is code 43, so slot 11 holds 62.
constexpr std::array<std::uint8_t, kTableSize> MakeBase64Table() {
  std::array<std::uint8_t, kTableSize> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 64; ++value) {
    table[static_cast<std::uint8_t>(kAlphabet[value]) - kTableFirstCode] =
        static_cast<std::uint8_t>(value);
  }
  return table;
}

}  // namespace

// Each character's 6-bit value, 0xFF outside the alphabet ('=' included).
constexpr std::array<std::uint8_t, kTableSize> base64dtab = MakeBase64Table();
static_assert(base64dtab['A' - kTableFirstCode] == 0 && base64dtab['/' - kTableFirstCode] == 63);
static_assert(base64dtab['=' - kTableFirstCode] == kNotInAlphabet);

char* SysDecodeBase64(char* text) {
  // The output never outgrows the input, so one pass can write over it.
  // Each character adds its 6 bits; a byte goes out as soon as 8 are there,
  // so an incomplete last group yields what its characters complete.
  char* out = text;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char* in = text; *in != '\0'; ++in) {
    const auto code = static_cast<unsigned char>(*in);
    if (code < kTableFirstCode || code >= kTableFirstCode + kTableSize) continue;
    const std::uint8_t value = base64dtab[code - kTableFirstCode];
    if (value == kNotInAlphabet) continue;
    bits = bits << 6 | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      *out++ = static_cast<char>(bits >> count);
    }
  }
  *out = '\0';
  return text;
}

int SysDecodeHex(int character) {
  const int c = character & 0xFF;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool IsDotOrSlash(char c) { return c == '.' || c == '/'; }

}  // namespace

char* SysDecodePath(char* path) {
  if (path[0] != '/') return nullptr;
  // Reading always runs ahead of writing, so the result can overwrite the
  // input. Runs of dots and slashes collapse, which removes "." and ".."
  // segments without ever climbing above the root.
  char* out = path;
  // Starting as if a slash was kept drops leading dots and slashes, so the result is relative:
  // "/a/../b" becomes "a/b".
  char last_kept = '/';
  for (const char* in = path + 1; *in != '\0'; ++in) {
    char c = *in;
    if (c == '%') {
      const int high = SysDecodeHex(in[1]);
      // The second digit is read only after a valid first, so a '%' at the end never reads past
      // the NUL. A malformed escape stays as literal text.
      const int low = high >= 0 ? SysDecodeHex(in[2]) : -1;
      if (low >= 0) {
        c = static_cast<char>(high << 4 | low);
        in += 2;
        if (c == '\0') break;
      }
    }
    // Runs after unescaping, so "%5C" and "%2E" are treated like a plain slash and dot.
    if (c == '\\') c = '/';
    if (IsDotOrSlash(c) && IsDotOrSlash(last_kept)) continue;
    *out++ = c;
    last_kept = c;
  }
  *out = '\0';
  return path;
}
