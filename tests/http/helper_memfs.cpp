/*
 * Builds request records on the platform heap and opens memory files by prefixed name, so that
 * tests can call the page handlers directly.
 */
#include "tests/http/helper_memfs.h"

#include <cstring>

#include <gtest/gtest.h>

#include "torva/device.h"
#include "torva/heap.h"

namespace memfs {

void Reset() {
  if (!memdevice::Reset()) ADD_FAILURE() << "cannot register the memory device";
}

HttpRequest* NewRequest(int method, std::string_view url, const char* query) {
  auto* req = static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)));
  req->method = method;
  req->version = 10;
  req->url = static_cast<char*>(SysHeapAlloc(url.size() + 1));
  // The view need not end in NUL, so it is copied by length and terminated in the extra byte.
  std::memcpy(req->url, url.data(), url.size());
  req->url[url.size()] = '\0';
  // Without a query the field keeps the null of the cleared allocation.
  if (query != nullptr) {
    req->query = static_cast<char*>(SysHeapAlloc(std::strlen(query) + 1));
    std::strcpy(req->query, query);
    SysHttpProcessQueryString(req);
  }
  return req;
}

FileRecord* Open(const std::string& name) { return _open((kPrefix + name).c_str(), kOpenMode); }

}  // namespace memfs
