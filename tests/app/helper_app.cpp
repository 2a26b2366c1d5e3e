/*
 * Builds parsed request records on the firmware heap and diverts standard output at descriptor
 * level into a temporary file, so that text is caught whether it goes through stdio or straight to
 * the descriptor.
 */
#include "helper_app.h"

#include <unistd.h>

#include <cstring>

#include "http/httpd_internal.h"
#include "torva/heap.h"

void RequestDeleter::operator()(HttpRequest* req) const { DestroyRequestInfo(req); }

RequestPtr MakeRequest(const char* query, int method) {
  auto* req = static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)));
  if (req == nullptr) return nullptr;
  req->method = method;
  req->version = 10;
  if (query != nullptr) {
    req->query = static_cast<char*>(SysHeapAlloc(std::strlen(query) + 1));
    if (req->query != nullptr) std::strcpy(req->query, query);
    SysHttpProcessQueryString(req);
  }
  return RequestPtr(req);
}

ConsoleCapture::ConsoleCapture() : file_(std::tmpfile()), saved_fd_(-1) {
  // Text still buffered from before belongs to the old output, so it must leave before the
  // descriptor is switched.
  std::fflush(stdout);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(fileno(file_), STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture() {
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::fclose(file_);
}

std::string ConsoleCapture::text() {
  std::fflush(stdout);
  // pread: the file offset is shared with standard output and must stay.
  std::string out;
  char buffer[512];
  ssize_t n;
  // The bytes gathered so far serve as the read offset, so each call returns the whole text from
  // the start.
  while ((n = pread(fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}
