#include <cstdio>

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

void SysHttpSendHeaderTop(FILE* stream, const HttpRequest* req, int code, const char* text) {
  // Version 0: the request line was not understood. No client reads an
  // HTTP/0.0 status line, so such an answer says HTTP/1.0.
  const int version = req->version != 0 ? req->version : 10;
  std::fprintf(stream, "HTTP/%d.%d %d %s\r\nServer: TORVA %s\r\n", version / 10, version % 10, code,
               text, SysVersionString());
}

void SysHttpSendHeaderBot(FILE* stream, const char* type, long length) {
  if (type != nullptr) std::fprintf(stream, "Content-Type: %s\r\n", type);
  if (length >= 0) std::fprintf(stream, "Content-Length: %ld\r\n", length);
  std::fputs("Connection: close\r\n\r\n", stream);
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
