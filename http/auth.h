// Basic authentication per directory.
#pragma once

#include "http/httpd.h"

struct AuthEntry {
  AuthEntry* next;
  char* directory;    // heap copy, e.g. "cgi-bin"; "." for the top level
  char* credentials;  // heap copy, "user:password"
};

extern AuthEntry* authList;  // newest first

int SysRegisterAuth(const char* directory, const char* credentials);  // 0, or -1
void SysClearAuth();
// Either argument null means "any".
AuthEntry* SysHttpAuthLookup(const char* directory, const char* credentials);
// 0 when the request may proceed, -1 when it must be refused.
int SysHttpAuthValidate(HttpRequest* req);
