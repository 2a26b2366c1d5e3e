// Server-side includes: ".shtml" files assembled while sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "http/httpd.h"

int SysRegisterSsi();
void SysHttpProcessSHTML(FILE* stream, FileRecord* file, long length, const char* root,
                         HttpRequest* req);
void SysSsiProcessVirtual(FILE* stream, char* path, const char* root, HttpRequest* req);
void SysSsiSkipWhitespace(const char* buffer, std::uint16_t& position, std::uint16_t end);

// Bytes of a page run's state, kept in its window's heap block (not on the
// service thread's stack) beside the window.
std::size_t SsiPageRunStateSize();
