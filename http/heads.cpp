#include <cstddef>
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

// The head goes out as texts with fputs: a formatter would take a pass of
// its own over every byte. These append `value` in decimal (as %ld writes
// it), or `text`, at `at` and return the end.
char* Append(char* at, long value) {
  char digits[20];
  int n = 0;
  unsigned long magnitude =
      value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do digits[n++] = static_cast<char>('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  if (value < 0) *at++ = '-';
  while (n > 0) *at++ = digits[--n];
  return at;
}
char* Append(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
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
  // "HTTP/" and three numbers of at most 11 characters with their separators.
  char status[48];
  char* at = Append(status, "HTTP/");
  at = Append(at, version / 10);
  *at++ = '.';
  at = Append(at, version % 10);
  *at++ = ' ';
  at = Append(at, code);
  *at++ = ' ';
  *at = '\0';
  std::fputs(status, stream);
  std::fputs(text, stream);
  std::fputs("\r\nServer: TORVA ", stream);
  std::fputs(SysVersionString(), stream);
  std::fputs("\r\n", stream);
}

void SysHttpSendHeaderBot(FILE* stream, const char* type, long length) {
  if (type != nullptr) {
    std::fputs("Content-Type: ", stream);
    std::fputs(type, stream);
    std::fputs("\r\n", stream);
  }
  if (length >= 0) {
    char line[40];  // the name, 20 digits at most, the line end
    char* at = Append(line, "Content-Length: ");
    at = Append(at, length);
    *Append(at, "\r\n") = '\0';
    std::fputs(line, stream);
  }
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
