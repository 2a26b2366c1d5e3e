#include <cstdio>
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

}  // namespace

void WriteDecimal(FILE* stream, unsigned long value, char suffix) {
  // Digits from the right, the suffix and the end: 12 bytes where long has
  // 32 bits.
  char buffer[std::numeric_limits<unsigned long>::digits10 + 1 + 2];
  char* first = buffer + sizeof buffer - 2;
  first[0] = suffix;
  first[1] = '\0';
  do {
    // One division a digit: the target has no divide instruction.
    const unsigned long rest = value / 10;
    *--first = static_cast<char>('0' + (value - rest * 10));
    value = rest;
  } while (value != 0);
  std::fputs(first, stream);
}

void SysHttpSendHeaderTop(FILE* stream, const HttpRequest* req, int code, const char* text) {
  // Version 0: the request line was not understood. No client reads an
  // HTTP/0.0 status line, so such an answer says HTTP/1.0.
  const int version = req->version != 0 ? req->version : 10;
  std::fputs("HTTP/", stream);
  const int major = version / 10;
  WriteDecimal(stream, static_cast<unsigned>(major), '.');
  WriteDecimal(stream, static_cast<unsigned>(version - major * 10), ' ');
  WriteDecimal(stream, static_cast<unsigned>(code), ' ');
  std::fputs(text, stream);
  WriteLiteral(stream, "\r\nServer: TORVA ");
  std::fputs(SysVersionString(), stream);
  std::fputs("\r\n", stream);
}

void SysHttpSendHeaderBot(FILE* stream, const char* type, long length) {
  if (type != nullptr) {
    WriteLiteral(stream, "Content-Type: ");
    std::fputs(type, stream);
    std::fputs("\r\n", stream);
  }
  if (length >= 0) {
    WriteLiteral(stream, "Content-Length: ");
    WriteDecimal(stream, static_cast<unsigned long>(length));
    WriteLiteral(stream, "\r\nConnection: close\r\n\r\n");
  } else {
    WriteLiteral(stream, "Connection: close\r\n\r\n");
  }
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
