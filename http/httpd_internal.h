// Helpers shared inside the HTTP server (request reader, file step, includes).
#pragma once

#include <cstdio>

#include "http/httpd.h"

// Ends the word at `text` (NUL over the first blank) and returns the next word.
char* NextWord(char* text);
// Releases the request's texts, its table and the record.
void DestroyRequestInfo(HttpRequest* req);
// The file step: serves a request that is neither refused nor a CGI request
// and closes the file it opened.
void HttpServeFile(FILE* stream, HttpRequest* req);
// The prefix in use: http_root, or "UROM:" while none is registered.
const char* HttpRootPrefix(const char* root);
