// URL decoding and encoding, and the query parameter parser.
//
// Input: a mode byte, then a text. Mode 0: the text is decoded and compared
// with a plain rendering of the decoding rule. Mode 1: the text is encoded,
// checked to hold only letters, digits, the kept punctuation and %XX, and
// decoded back (texts without '+' or '%' must come back whole). Mode 2 and
// up: the text is parsed as a query in a request record; every entry must
// lie inside the text, the count must follow the '&'s, and the lookups must
// stay inside the table. Bit 7 fails allocations after the next byte's count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

bool Alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool Kept(unsigned char c) { return c != 0 && std::strchr("%&+,:;=?@", c) != nullptr; }

// The decoding rule: '+' is a blank; '%' and two characters are the pair's
// strtol value in base 16 (low 8 bits); a '%' too near the end stays.
std::string Decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      const char pair[3] = {text[i + 1], text[i + 2], '\0'};
      out += static_cast<char>(std::strtol(pair, nullptr, 16) & 0xFF);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out.substr(0, out.find('\0'));
}

char* HeapCopy(const std::string& text) {
  auto* copy = static_cast<char*>(SysHeapAlloc(text.size() + 1));
  fuzz::Check(copy != nullptr, "heap");
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void CheckDecode(const std::string& text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(block, text.c_str(), text.size() + 1);
  SysHttpURLDecode(block);
  fuzz::Check(Decoded(text) == block, "URL decoding differs from the rule");
  std::free(block);
}

void CheckEncode(const std::string& text, long fail_after) {
  SysHeapFailAfter(fail_after);
  char* encoded = SysHttpURLEncode(text.c_str());
  SysHeapFailAfter(-1);
  if (encoded == nullptr) {
    fuzz::Check(fail_after >= 0, "encoding failed with memory to spare");
    return;
  }
  const std::string out(encoded);
  SysHeapFree(encoded);
  std::size_t expected_size = 0;
  for (unsigned char c : text) expected_size += Alnum(c) || Kept(c) ? 1 : 3;
  fuzz::Check(out.size() == expected_size, "encoded length");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    fuzz::Check(Alnum(c) || Kept(c), "an unencoded byte in the output");
  }
  if (text.find_first_of("+%") == std::string::npos) {
    fuzz::Check(Decoded(out) == text, "encode then decode is not the identity");
  }
}

void CheckQuery(const std::string& text, long fail_after) {
  auto* req = static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)));
  fuzz::Check(req != nullptr, "heap");
  req->method = kMethodGet;
  req->query = HeapCopy(text);
  const char* begin = req->query;
  const char* end = begin + text.size();
  SysHeapFailAfter(fail_after);
  SysHttpProcessQueryString(req);
  SysHeapFailAfter(-1);

  const int count = SysHttpGetParameterCount(req);
  if (req->param_table == nullptr) {
    fuzz::Check(count == 0 && fail_after >= 0, "no table with memory to spare");
  } else {
    int ampersands = 0;
    for (char c : text) ampersands += c == '&';
    fuzz::Check(count == ampersands + 1, "entry count is not the '&' count plus one");
    for (int i = 0; i < count; ++i) {
      const char* name = SysHttpGetParameterName(req, i);
      const char* value = SysHttpGetParameterValue(req, i);
      fuzz::Check(name >= begin && name <= end, "a name outside the query text");
      fuzz::Check(value == nullptr || (value >= begin && value <= end),
                  "a value outside the query text");
      fuzz::Check(name + std::strlen(name) <= end, "a name runs past the text");
      const char* found = SysHttpGetParameter(req, name);
      fuzz::Check(found == nullptr || (found >= begin && found <= end), "lookup");
    }
  }
  fuzz::Check(SysHttpGetParameterName(req, -1) == nullptr, "index -1");
  fuzz::Check(SysHttpGetParameterValue(req, count) == nullptr, "index count");
  DestroyRequestInfo(req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.Byte();
  const long fail_after = (mode & 0x80) != 0 ? input.Byte() : -1;
  const std::string_view rest = input.Rest();
  const std::string text(rest.substr(0, rest.find('\0')));
  const fuzz::HeapCheck heap;
  switch (mode & 0x7F) {
    case 0:
      CheckDecode(text);
      break;
    case 1:
      CheckEncode(text, fail_after);
      break;
    default:
      CheckQuery(text, fail_after);
      break;
  }
  return 0;
}
