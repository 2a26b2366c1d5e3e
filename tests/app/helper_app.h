// Shared pieces of the application's tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "http/httpd.h"

// A request record as the server builds it, with `query` parsed into
// parameters; null query means the path had no '?'. Released with the
// server's own destructor.
struct RequestDeleter {
  void operator()(HttpRequest* req) const;
};
using RequestPtr = std::unique_ptr<HttpRequest, RequestDeleter>;
RequestPtr MakeRequest(const char* query, int method = kMethodGet);

// The head every application page starts with, for an HTTP/1.0 request.
inline constexpr char kPageHead[] =
    "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
    "Connection: close\r\n\r\n";

// Points standard output at a temporary file while alive; text() returns
// what was printed so far.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text();

 private:
  FILE* file_;
  int saved_fd_;
};
