// memset, strchr and strcasecmp for the board, in place of the C library's
// Thumb code (its strcasecmp folds through the locale's table).
// This file is ARM code (CMakeLists.txt): conditional instructions, loads
// that step their address and more registers make the loops shorter. The
// standard's semantics hold exactly; the functions are plain C++ so that the
// host's tests can run them under other names.
#include <cstddef>
#include <cstdint>

namespace {

using Word [[gnu::may_alias]] = std::uint32_t;

}  // namespace

extern "C" {

// The loops must not be turned back into a call of memset.
[[gnu::optimize("no-tree-loop-distribute-patterns")]] void* memset(void* to, int value,
                                                                   std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto byte = static_cast<unsigned char>(value);
  if (n >= 8) {
    for (; (reinterpret_cast<std::uintptr_t>(d) & 3) != 0; --n) *d++ = byte;
    const std::uint32_t word = byte * 0x01010101u;
    auto* dw = reinterpret_cast<Word*>(d);
    for (Word* const stop = dw + (n >> 5) * 8; dw != stop; dw += 8) {
      dw[0] = word;
      dw[1] = word;
      dw[2] = word;
      dw[3] = word;
      dw[4] = word;
      dw[5] = word;
      dw[6] = word;
      dw[7] = word;
    }
    n &= 31;
    for (; n >= 4; n -= 4) *dw++ = word;
    d = reinterpret_cast<unsigned char*>(dw);
  }
  for (; n > 0; --n) *d++ = byte;
  return to;
}

// A word at a time once aligned: an aligned word never reaches past the
// end of the string's memory.
char* strchr(const char* text, int wanted) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const auto c = static_cast<unsigned char>(wanted);
  for (; (reinterpret_cast<std::uintptr_t>(s) & 3) != 0; ++s) {
    if (*s == c) return const_cast<char*>(reinterpret_cast<const char*>(s));
    if (*s == 0) return nullptr;
  }
  const std::uint32_t pattern = c * 0x01010101u;
  const auto* sw = reinterpret_cast<const Word*>(s);
  for (;;) {
    const std::uint32_t word = *sw++;
    const std::uint32_t match = word ^ pattern;
    // Non-zero when a byte of the word is zero or the one wanted.
    if ((((word - 0x01010101u) & ~word) | ((match - 0x01010101u) & ~match)) & 0x80808080u) break;
  }
  for (s = reinterpret_cast<const unsigned char*>(sw - 1);; ++s) {
    if (*s == c) return const_cast<char*>(reinterpret_cast<const char*>(s));
    if (*s == 0) return nullptr;
  }
}

// The "C" locale's folding: only A to Z. Bytes that are equal as they are
// (header names in the case they are written in) need no folding.
int strcasecmp(const char* left, const char* right) {
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  for (;;) {
    unsigned ca = *a++;
    unsigned cb = *b++;
    if (ca != cb) {
      if (ca - 'A' < 26) ca += 'a' - 'A';
      if (cb - 'A' < 26) cb += 'a' - 'A';
      if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    } else if (ca == 0) {
      return 0;
    }
  }
}

}  // extern "C"
