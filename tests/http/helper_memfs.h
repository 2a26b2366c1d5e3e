// A file device for the page tests: "MEM:name" opens a file whose bytes the
// test supplies. It records what was opened and every read, and keeps its
// open-file records on the platform heap, so a file left open shows up in
// the heap leak check.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http/httpd.h"

namespace memfs {

inline constexpr const char* kPrefix = "MEM:";

struct File {
  std::string bytes;
  // What _filelength reports; -2 means bytes.size(). A negative value other
  // than -2 stands for a device that cannot tell the length; a value beyond
  // bytes.size() for a file that ends early.
  long reported_length = -2;
};

// Registers the device on first use and replaces its files.
void Reset();
void Add(const std::string& name, std::string bytes, long reported_length = -2);

// Names passed to the device's open, in order.
const std::vector<std::string>& OpenedNames();
// Sizes asked for by every read, in order.
const std::vector<int>& ReadRequests();
int OpenFiles();

// A request record as the reader builds it: zero-filled from the platform
// heap, texts as heap copies; `url` without its leading '/'. Released by
// DestroyRequestInfo.
HttpRequest* NewRequest(int method, std::string_view url, const char* query = nullptr);

// Opens "MEM:name" through the platform, for driving a handler directly.
FileRecord* Open(const std::string& name);

}  // namespace memfs
