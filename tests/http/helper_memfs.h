// The memory file device for the page tests, with their request records.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "http/httpd.h"
#include "support/mem_device.h"

namespace memfs {

using memdevice::Add;
using memdevice::File;
using memdevice::kPrefix;
using memdevice::OpenedNames;
using memdevice::OpenFiles;
using memdevice::ReadRequests;

// Registers the device on first use and removes its files and records.
void Reset();

// A request record as the reader builds it: zero-filled from the platform
// heap, texts as heap copies; `url` without its leading '/'. Released by
// DestroyRequestInfo.
HttpRequest* NewRequest(int method, std::string_view url, const char* query = nullptr);

// Opens "MEM:name" through the platform, for driving a handler directly.
FileRecord* Open(const std::string& name);

}  // namespace memfs
