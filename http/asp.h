// Active pages: ".asp" files whose markers are replaced while sent.
#pragma once

#include <cstdio>

#include "http/httpd.h"

// Writes the value of `name` to the stream: 0 when known, -1 otherwise.
using AspCallbackFunc = int (*)(const char* name, FILE* stream);
extern AspCallbackFunc asp_callback;

int SysRegisterAsp();
int SysRegisterAspCallback(AspCallbackFunc callback);  // 0, or -1 when one is installed
void SysHttpProcessAsp(FILE* stream, FileRecord* file, long length, const char* root,
                       HttpRequest* req);
