#include <cstdio>
#include <cstring>
#include <limits>

#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/kernel.h"

namespace {

const char* ReasonText(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Error";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// The realm is the directory of the path, the same name the access check
// looks up.
void SendAuthenticateLine(FILE* stream, char* url) {
  const DirectoryOfPath realm(url);
  std::fprintf(stream, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm.name());
}

void WriteText(FILE* stream, const char* text) { std::fwrite(text, 1, std::strlen(text), stream); }

}  // namespace

void WriteDecimal(FILE* stream, unsigned long value, const char* suffix) {
  // Digits from the right, then the suffix: 12 bytes where long has 32 bits.
  char buffer[std::numeric_limits<unsigned long>::digits10 + 1 + 2];
  char* const digits_end = buffer + sizeof buffer - 2;
  char* first = digits_end;
  do {
    // One division a digit: the target has no divide instruction.
    const unsigned long rest = value / 10;
    *--first = static_cast<char>('0' + (value - rest * 10));
    value = rest;
  } while (value != 0);
  char* end = digits_end;
  while (*suffix != '\0') *end++ = *suffix++;
  std::fwrite(first, 1, static_cast<std::size_t>(end - first), stream);
}

void SysHttpSendHeaderTop(FILE* stream, const HttpRequest* req, int code, const char* text) {
  // Version 0: the request line was not understood. No client reads an
  // HTTP/0.0 status line, so such an answer says HTTP/1.0.
  const int version = req->version != 0 ? req->version : 10;
  WriteLiteral(stream, "HTTP/");
  const int major = version / 10;
  WriteDecimal(stream, static_cast<unsigned>(major), ".");
  WriteDecimal(stream, static_cast<unsigned>(version - major * 10), " ");
  WriteDecimal(stream, static_cast<unsigned>(code), " ");
  WriteText(stream, text);
  WriteLiteral(stream, "\r\nServer: TORVA ");
  WriteText(stream, SysVersionString());
  WriteLiteral(stream, "\r\n");
}

void SysHttpSendHeaderBot(FILE* stream, const char* type, long length) {
  if (type != nullptr) {
    WriteLiteral(stream, "Content-Type: ");
    WriteText(stream, type);
    WriteLiteral(stream, "\r\n");
  }
  if (length >= 0) {
    WriteLiteral(stream, "Content-Length: ");
    WriteDecimal(stream, static_cast<unsigned long>(length), "\r\n");
  }
  WriteLiteral(stream, "Connection: close\r\n\r\n");
}

void SysHttpSendError(FILE* stream, HttpRequest* req, int code) {
  const char* reason = ReasonText(code);
  SysHttpSendHeaderTop(stream, req, code, reason);
  if (code == 401) SendAuthenticateLine(stream, req->url);
  SysHttpSendHeaderBot(stream, "text/html", -1);
  if (req->method == kMethodHead) return;  // a HEAD answer is the head alone
  std::fprintf(stream, "<HTML><HEAD><TITLE>%d %s</TITLE></HEAD><BODY>%d %s</BODY></HTML>", code,
               reason, code, reason);
}
