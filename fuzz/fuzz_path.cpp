// The request path normaliser and the hex digit decoder.
//
// Input: the path text (up to its first NUL). Checked against the rules a
// normalised path keeps: no leading '/', no backslash, no '.' or '/' right
// after a '.' or '/', never longer than the input, the text untouched when
// refused; and against a plain rendering of the normalising rule.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/dencode.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DotOrSlash(char c) { return c == '.' || c == '/'; }

// The normalising rule written out plainly, for comparison.
std::string Expected(const std::string& path) {
  std::string out;
  char last = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
      if (c == '\0') break;
    }
    if (c == '\\') c = '/';
    if (DotOrSlash(c) && DotOrSlash(last)) continue;
    out += c;
    last = c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (int value : {0, 1, 2, 3}) {
    const int c = value < static_cast<int>(size) ? data[value] : 0;
    const int shifted = c | (value << 8);  // only the low 8 bits count
    fuzz::Check(SysDecodeHex(shifted) == HexValue(static_cast<unsigned char>(c)), "hex digit");
  }

  const auto* chars = reinterpret_cast<const char*>(data);
  const std::string path(chars, strnlen(chars, size));
  // An exact-size block, so a read or write past the NUL is caught.
  char* text = static_cast<char*>(std::malloc(path.size() + 1));
  std::memcpy(text, path.c_str(), path.size() + 1);
  char* result = SysDecodePath(text);
  if (path.empty() || path[0] != '/') {
    fuzz::Check(result == nullptr, "a path without leading '/' was accepted");
    fuzz::Check(path == text, "a refused path was changed");
  } else {
    fuzz::Check(result == text, "not decoded in place");
    const std::string got(result);
    fuzz::Check(got.size() < path.size(), "the result is not shorter than the input");
    fuzz::Check(got.find('\\') == std::string::npos, "a backslash survived");
    fuzz::Check(got.empty() || !DotOrSlash(got[0]), "the result starts with '.' or '/'");
    for (std::size_t i = 1; i < got.size(); ++i)
      fuzz::Check(!(DotOrSlash(got[i]) && DotOrSlash(got[i - 1])), "a '.' or '/' run survived");
    fuzz::Check(got == Expected(path), "differs from the normalising rule");
  }
  std::free(text);
  return 0;
}
