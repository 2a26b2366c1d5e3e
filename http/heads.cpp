#include <cstdint>
#include <cstdio>
#include <limits>

#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/kernel.h"
#include "torva/stream.h"
#include "torva/tcp.h"

namespace {

struct Reason {
  std::int16_t code;
  const char* text;
};
constexpr Reason kReasons[] = {
    {400, "Bad Request"},    {401, "Unauthorized"},    {404, "Not Found"},
    {500, "Internal Error"}, {501, "Not Implemented"},
};

const char* ReasonText(int code) {
  for (const Reason& reason : kReasons)
    if (reason.code == code) return reason.text;
  return "Error";
}

// The challenge names the protected directory as the realm. This line and
// the error page are rare: their texts go by fputs, the smaller call.
void SendAuthenticateLine(FILE* stream, const char* realm) {
  std::fputs("WWW-Authenticate: Basic realm=\"", stream);
  std::fputs(realm, stream);
  std::fputs("\"\r\n", stream);
}

// "200 Ok": the status line's code and text, also the error page's title.
void WriteCodeAndText(FILE* stream, int code, const char* text) {
  WriteDecimal(stream, static_cast<unsigned>(code), ' ');
  std::fputs(text, stream);
}

// n / 10 by shifts and adds, exact for every 32-bit n: the target has no
// divide instruction, and the library's division takes a few dozen steps.
constexpr std::uint32_t DivideBy10(std::uint32_t n) {
  std::uint32_t q = (n >> 1) + (n >> 2);
  q += q >> 4;
  q += q >> 8;
  q += q >> 16;
  q >>= 3;
  return q + (n - q * 10 > 9 ? 1 : 0);
}
static_assert(DivideBy10(0) == 0 && DivideBy10(9) == 0 && DivideBy10(10) == 1 &&
              DivideBy10(99) == 9 && DivideBy10(100) == 10 &&
              DivideBy10(4294967289U) == 429496728 && DivideBy10(4294967290U) == 429496729 &&
              DivideBy10(4294967295U) == 429496729);

unsigned long Tenth(unsigned long n) {
  if constexpr (sizeof n > sizeof(std::uint32_t)) {
    if (n > UINT32_MAX) return n / 10;  // only where long has 64 bits
  }
  return DivideBy10(static_cast<std::uint32_t>(n));
}

}  // namespace

void WriteDecimal(FILE* stream, unsigned long value, char suffix, char prefix) {
  // The prefix, digits from the right, the suffix and the end: 13 bytes
  // where long has 32 bits.
  char buffer[1 + std::numeric_limits<unsigned long>::digits10 + 1 + 2];
  char* first = buffer + sizeof buffer - 2;
  first[0] = suffix;
  first[1] = '\0';
  do {
    const unsigned long rest = Tenth(value);
    *--first = static_cast<char>('0' + (value - rest * 10));
    value = rest;
  } while (value != 0);
  if (prefix != '\0') *--first = prefix;
  std::fputs(first, stream);
}

void SysHttpSendHeaderTop(FILE* stream, const HttpRequest* req, int code, const char* text) {
  if (tcpRequestLog != nullptr) tcpRequestLog->status(_fileno(stream), code);
  // Version 0: the request line was not understood. No client reads an
  // HTTP/0.0 status line, so such an answer says HTTP/1.0.
  const int version = req->version != 0 ? req->version : 10;
  if (version == 10) {
    std::fputs("HTTP/1.0 ", stream);  // nearly every answer's
  } else {
    std::fputs("HTTP/", stream);
    const auto major = DivideBy10(static_cast<std::uint32_t>(version));
    WriteDecimal(stream, major, '.');
    WriteDecimal(stream, static_cast<std::uint32_t>(version) - major * 10, ' ');
  }
  WriteCodeAndText(stream, code, text);
  std::fputs("\r\nServer: TORVA ", stream);
  std::fputs(SysVersionString(), stream);
  std::fputs("\r\n", stream);
}

void SysHttpSendHeaderBot(FILE* stream, const char* type, long length) {
  // Each line's CR LF goes out with the next line's text.
  static constexpr char kClose[] = "\r\nConnection: close\r\n\r\n";
  bool line_open = false;
  if (type != nullptr) {
    std::fputs(kContentTypeField, stream);
    std::fputs(type, stream);
    line_open = true;
  }
  if (length >= 0) {
    std::fputs(kContentLengthLine + (line_open ? 0 : 2), stream);
    WriteDecimal(stream, static_cast<unsigned long>(length));
    line_open = true;
  }
  std::fputs(line_open ? kClose : kClose + 2, stream);
}

namespace {

// A complete error response. A 401 names `realm` in its challenge, or, when
// that is null, the directory of the path, the name the access check looked
// up for it.
void SendError(FILE* stream, HttpRequest* req, int code, const char* realm) {
  const char* reason = ReasonText(code);
  SysHttpSendHeaderTop(stream, req, code, reason);
  if (code == 401) {
    const DirectoryOfPath directory(realm == nullptr ? req->url : nullptr);
    SendAuthenticateLine(stream, realm != nullptr ? realm : directory.name());
  }
  SysHttpSendHeaderBot(stream, "text/html", -1);
  if (req->method == kMethodHead) return;  // a HEAD answer is the head alone
  std::fputs("<HTML><HEAD><TITLE>", stream);
  WriteCodeAndText(stream, code, reason);
  std::fputs("</TITLE></HEAD><BODY>", stream);
  WriteCodeAndText(stream, code, reason);
  std::fputs("</BODY></HTML>", stream);
}

}  // namespace

void SysHttpSendError(FILE* stream, HttpRequest* req, int code) {
  SendError(stream, req, code, nullptr);
}

void HttpSendUnauthorized(FILE* stream, HttpRequest* req, const char* realm) {
  SendError(stream, req, 401, realm);
}
