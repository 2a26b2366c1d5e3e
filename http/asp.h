// Active pages: ".asp" files whose markers are replaced while sent.
#pragma once

#include <cstddef>
#include <cstdio>

#include "http/httpd.h"

// Writes the value of `name` to the stream: 0 when known, -1 otherwise.
using AspCallbackFunc = int (*)(const char* name, FILE* stream);
extern AspCallbackFunc asp_callback;

int SysRegisterAsp();
int SysRegisterAspCallback(AspCallbackFunc callback);  // 0, or -1 when one is installed
void SysHttpProcessAsp(FILE* stream, FileRecord* file, long length, const char* root,
                       HttpRequest* req);

// Bytes of the marker scanner's state, kept in the output buffer's heap block
// (not on the service thread's stack) beside the buffer.
std::size_t AspScannerStateSize();
