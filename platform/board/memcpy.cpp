// memcpy for the board, in place of the C library's, which copies a byte at
// a time unless both addresses are word-aligned. Here the destination is
// aligned first and the source read in words whatever its alignment (in
// halves, or whole words merged by shifts): a response's bytes reach the
// stream buffer at any offset. An ARMv4T processor has no unaligned loads,
// and a merged word never reads past the word that holds the last byte
// copied. Where the processor has an ARM state it is ARM code, not Thumb:
// with the shifted operand and the registers the Thumb loops spilled, a
// merged word takes half the instructions.
#include <cstddef>
#include <cstdint>

namespace {

using Word [[gnu::may_alias]] = std::uint32_t;
using Half [[gnu::may_alias]] = std::uint16_t;

}  // namespace

#if defined(__ARM_ARCH_ISA_ARM)
#define TORVA_ARM_CODE gnu::target("arm")
#else
#define TORVA_ARM_CODE  // Thumb-2 only (Cortex-M)
#endif

// The loops must not be turned back into a call of memcpy.
extern "C" [[gnu::optimize("no-tree-loop-distribute-patterns"), TORVA_ARM_CODE]] void* memcpy(
    void* __restrict to, const void* __restrict from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n >= 8) {
    for (; (reinterpret_cast<std::uintptr_t>(d) & 3) != 0; --n) *d++ = *s++;
    const unsigned offset = reinterpret_cast<std::uintptr_t>(s) & 3;
    auto* dw = reinterpret_cast<Word*>(d);
    if (offset == 0) {
      const auto* sw = reinterpret_cast<const Word*>(s);
      for (; n >= 16; n -= 16, sw += 4, dw += 4) {
        dw[0] = sw[0];
        dw[1] = sw[1];
        dw[2] = sw[2];
        dw[3] = sw[3];
      }
      for (; n >= 4; n -= 4) *dw++ = *sw++;
      s = reinterpret_cast<const unsigned char*>(sw);
    } else if (offset == 2) {
      const auto* sh = reinterpret_cast<const Half*>(s);
      for (; n >= 4; n -= 4, sh += 2) *dw++ = sh[0] | (std::uint32_t{sh[1]} << 16);
      s = reinterpret_cast<const unsigned char*>(sh);
    } else {
      // Little-endian: the bytes wanted are the top of one word and the
      // bottom of the next.
      const auto* sw = reinterpret_cast<const Word*>(s - offset);
      const unsigned right = 8 * offset;
      const unsigned left = 32 - right;
      std::uint32_t low = *sw++;
      for (; n >= 4; n -= 4) {
        const std::uint32_t high = *sw++;
        *dw++ = (low >> right) | (high << left);
        low = high;
      }
      s = reinterpret_cast<const unsigned char*>(sw) - 4 + offset;
    }
    d = reinterpret_cast<unsigned char*>(dw);
  }
  for (; n > 0; --n) *d++ = *s++;
  return to;
}
