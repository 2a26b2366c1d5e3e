// Registry of the CGI functions compiled into the firmware.
#pragma once

#include <cstdio>

#include "http/httpd.h"

// Writes the complete response, head included. 0 success, other failure.
using CgiHandler = int (*)(FILE* stream, HttpRequest* req);

struct CgiEntry {
  CgiEntry* next;
  const char* name;  // referenced, not copied
  CgiHandler handler;
};

extern CgiEntry* cgiFunctionList;  // newest registration first

int SysRegisterCgi(const char* name, CgiHandler handler);  // 0, or -1 out of memory
void SysCgiProcessRequest(FILE* stream, HttpRequest* req);
