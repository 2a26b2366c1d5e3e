// The Base64 decoder of the Basic credentials.
//
// Input: a mode byte, then bytes. Mode bit 0 clear: the bytes (up to their
// first NUL) are decoded and compared with a plain rendering of the decoding
// rule. Bit 0 set: the bytes (NULs dropped) are encoded the standard way,
// with '=' padding and, for bit 1, a blank, line break or '=' between groups,
// and must decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/dencode.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SixBits(unsigned char c) {
  const char* at = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

std::string Decoded(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = SixBits(c);
    if (v < 0) continue;
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    ++count;
    if (count % 4 == 2) out += static_cast<char>(bits >> 4 & 0xFF);
    if (count % 4 == 3) out += static_cast<char>(bits >> 2 & 0xFF);
    if (count % 4 == 0) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string Encoded(std::string_view bytes, bool noisy) {
  static constexpr char kNoise[] = " \r\n=\t";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[group >> (18 - 6 * k) & 0x3F] : '=';
    if (noisy) out += kNoise[(i / 3) % (sizeof kNoise - 1)];
  }
  return out;
}

// Decodes in an exact-size block, so a step past the NUL is caught.
std::string Decode(const std::string& text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(block, text.c_str(), text.size() + 1);
  fuzz::Check(SysDecodeBase64(block) == block, "not decoded in place");
  std::string out(block);
  std::free(block);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::string_view rest = input.Rest();
  if ((mode & 1) == 0) {
    const std::string text(rest.substr(0, rest.find('\0')));
    const std::string got = Decode(text);
    fuzz::Check(got.size() <= text.size(), "output longer than the input");
    // A decoded NUL ends the text for every reader.
    std::string expected = Decoded(text);
    expected = expected.substr(0, expected.find('\0'));
    fuzz::Check(got == expected, "differs from the decoding rule");
  } else {
    std::string bytes;
    for (char c : rest)
      if (c != '\0') bytes += c;
    fuzz::Check(Decode(Encoded(bytes, (mode & 2) != 0)) == bytes, "round trip");
  }
  return 0;
}
