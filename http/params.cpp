#include <cstdlib>
#include <cstring>

#include "http/httpd.h"
#include "torva/heap.h"

namespace {

// Entry i's name sits at 2i of the table, its value at 2i + 1.
constexpr int kSlotsPerEntry = 2;

void DropParameterTable(HttpRequest* req) {
  if (req->param_table != nullptr) SysHeapFree(req->param_table);
  req->param_table = nullptr;
  req->param_count = 0;
}

// Splits `query` in place into (name, value) entries and decodes them.
// False, with no table, when the table cannot be allocated.
bool ParseParameters(HttpRequest* req) {
  DropParameterTable(req);
  char* text = req->query;
  int count = 1;
  for (const char* c = text; *c != '\0'; ++c) count += *c == '&';

  auto** table = static_cast<char**>(SysHeapAlloc(sizeof(char*) * kSlotsPerEntry * count));
  if (table == nullptr) return false;

  // Splitting comes before decoding, so an encoded '&' or '=' stays data.
  int entry = 0;
  table[0] = text;
  table[1] = nullptr;
  for (char* c = text; *c != '\0'; ++c) {
    if (*c != '&') continue;
    *c = '\0';
    ++entry;
    table[kSlotsPerEntry * entry] = c + 1;
    table[kSlotsPerEntry * entry + 1] = nullptr;
  }
  for (int i = 0; i < count; ++i) {
    char* name = table[kSlotsPerEntry * i];
    char* equals = std::strchr(name, '=');
    if (equals != nullptr) {
      *equals = '\0';
      table[kSlotsPerEntry * i + 1] = equals + 1;
      SysHttpURLDecode(equals + 1);
    }
    SysHttpURLDecode(name);
  }
  req->param_table = table;
  req->param_count = count;
  return true;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Characters the encoder leaves as they are besides letters and digits.
bool IsKeptPunctuation(unsigned char c) { return c != '\0' && std::strchr("%&+,:;=?@", c); }

}  // namespace

void SysHttpProcessQueryString(HttpRequest* req) {
  if (req->query == nullptr) return;
  ParseParameters(req);
}

void SysHttpProcessPostQuery(FILE* stream, HttpRequest* req) {
  if (req->query != nullptr || stream == nullptr || req->method != kMethodPost) return;
  // A negative length announces no body at all.
  if (req->content_length < 0) {
    DropParameterTable(req);
    return;
  }
  const auto length = static_cast<std::size_t>(req->content_length);
  auto* body = static_cast<char*>(SysHeapAllocClear(length + 1));
  if (body == nullptr) {
    DropParameterTable(req);
    return;
  }
  req->query = body;
  std::size_t received = 0;
  while (received < length) {
    const std::size_t n = std::fread(body + received, 1, length - received, stream);
    if (n == 0) break;
    received += n;
  }
  if (!ParseParameters(req)) {
    SysHeapFree(body);
    req->query = nullptr;
  }
}

void SysHttpURLDecode(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
      // The pair is read as hex text of its own: a non-hex pair gives the
      // value of its valid leading part.
      const char pair[3] = {in[1], in[2], '\0'};
      *out++ = static_cast<char>(std::strtol(pair, nullptr, 16) & 0xFF);
      in += 2;
    } else {
      // An escape cut short by the end of the text is kept as it stands.
      *out++ = *in;
    }
  }
  *out = '\0';
}

char* SysHttpURLEncode(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t size = 1;
  for (const char* c = text; *c != '\0'; ++c) {
    size += IsAsciiAlnum(static_cast<unsigned char>(*c)) ? 1 : 3;
  }
  auto* encoded = static_cast<char*>(SysHeapAlloc(size));
  if (encoded == nullptr) return nullptr;

  constexpr char kHexDigits[] = "0123456789ABCDEF";
  char* out = encoded;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (IsAsciiAlnum(byte) || IsKeptPunctuation(byte)) {
      *out++ = *c;
    } else {
      *out++ = '%';
      *out++ = kHexDigits[byte >> 4];
      *out++ = kHexDigits[byte & 0x0F];
    }
  }
  *out = '\0';
  return encoded;
}

const char* SysHttpGetParameter(const HttpRequest* req, const char* name) {
  for (int i = 0; i < req->param_count; ++i) {
    if (std::strcmp(req->param_table[kSlotsPerEntry * i], name) == 0) {
      return req->param_table[kSlotsPerEntry * i + 1];
    }
  }
  return nullptr;
}

int SysHttpGetParameterCount(const HttpRequest* req) { return req->param_count; }

const char* SysHttpGetParameterName(const HttpRequest* req, int index) {
  if (index < 0 || index >= req->param_count) return nullptr;
  return req->param_table[kSlotsPerEntry * index];
}

const char* SysHttpGetParameterValue(const HttpRequest* req, int index) {
  if (index < 0 || index >= req->param_count) return nullptr;
  return req->param_table[kSlotsPerEntry * index + 1];
}
