// Form bodies: SysHttpProcessPostQuery reading a body from a stream.
//
// Input: a control byte (see fuzz_support.h), a flags byte (bit 0: the
// request is a GET, bit 1: the target already had a query, bit 2: no
// stream), a 32-bit Content-Length (little-endian, taken modulo 4096 unless
// bit 3 keeps it whole, negative values included), then the body bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const fuzz::Control control = fuzz::ReadControl(input);
  const std::uint8_t flags = input.Byte();
  auto length = static_cast<std::int32_t>(input.U32());
  if ((flags & 8) == 0) length %= 4096;
  const std::string body(input.Rest());

  const fuzz::HeapCheck heap;
  auto* req = static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)));
  fuzz::Check(req != nullptr, "heap");
  req->method = (flags & 1) != 0 ? kMethodGet : kMethodPost;
  req->version = 10;
  req->content_length = length;
  if ((flags & 2) != 0) {
    req->query = static_cast<char*>(SysHeapAlloc(4));
    fuzz::Check(req->query != nullptr, "heap");
    std::memcpy(req->query, "a=1", 4);
    SysHttpProcessQueryString(req);
  }
  const bool had_query = req->query != nullptr;
  fuzz::MemoryStream stream(body, control.max_piece);
  fuzz::ApplyFaults(control);
  SysHttpProcessPostQuery((flags & 4) != 0 ? nullptr : stream.file(), req);
  SysHeapFailAfter(-1);

  const bool reads = !had_query && (flags & 4) == 0 && req->method == kMethodPost;
  if (!reads || length < 0) {
    fuzz::Check(stream.consumed() == 0, "a body was read that must stay unread");
  } else {
    fuzz::Check(stream.consumed() <= static_cast<std::size_t>(length),
                "read beyond the Content-Length");
  }
  if (reads && req->query != nullptr) {
    fuzz::Check(std::strlen(req->query) <= static_cast<std::size_t>(length),
                "the body text is longer than the Content-Length");
    fuzz::Check(req->param_count >= 1, "a parsed body has no entry");
  }
  // Bodies this small always fit the heap (with their table).
  if (reads && length >= 0 && length < 4096 && control.fail_after < 0) {
    fuzz::Check(req->query != nullptr, "no body with memory to spare");
    const std::size_t expected = std::min(body.size(), static_cast<std::size_t>(length));
    fuzz::Check(stream.consumed() == expected, "the body was not read up to its length");
  }
  DestroyRequestInfo(req);
  return 0;
}
