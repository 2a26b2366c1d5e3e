// The HTTP/1.0 server: one request per connection.
#pragma once

#include <cstdint>
#include <cstdio>

#include "torva/device.h"

inline constexpr int kMethodGet = 1;
inline constexpr int kMethodPost = 2;
inline constexpr int kMethodHead = 3;

// One request. Allocated zero-filled per request from the heap; owns every
// non-null text and the parameter table; released by DestroyRequestInfo.
// Handlers may change the texts in place but never release them.
struct HttpRequest {
  std::int32_t method;          // kMethod*, 0 until the request line is parsed
  std::int32_t version;         // protocol version times ten (9 or 10), 0 before
  std::int32_t content_length;  // the last Content-Length as a number, may be negative
  char* url;                    // decoded path without leading '/'
  char* query;                  // text after the first '?', or null
  char* content_type;
  char* cookie;
  char* auth;
  char* user_agent;
  char** param_table;           // param_count (name, value) pairs into `query`
  std::int32_t param_count;
};

// Reads one request from the stream and writes its response. Never flushes or
// closes the stream.
void SysHttpProcessRequest(FILE* stream);
// Replaces the document root prefix (null or "" selects "UROM:"). Returns 0.
int SysRegisterHttpRoot(const char* root);
extern char* http_root;

// Heads and error pages.
void SysHttpSendHeaderTop(FILE* stream, const HttpRequest* req, int code, const char* text);
// `length` < 0: no Content-Length line.
void SysHttpSendHeaderBot(FILE* stream, const char* type, long length);
void SysHttpSendError(FILE* stream, HttpRequest* req, int code);

// The heads and the console lines are written without the C library's
// formatter, which costs far more instructions than the bytes it writes.
// Short texts go out by fputs, longer ones by fwrite: fputs takes a byte at a
// time, fwrite pays a fixed cost of about as much as a dozen bytes.
// Writes `value` in decimal, `prefix` before it and `suffix` after it
// unless they are '\0'.
void WriteDecimal(FILE* stream, unsigned long value, char suffix = '\0', char prefix = '\0');
// Writes a literal; its length is known when compiling.
template <std::size_t N>
inline void WriteLiteral(FILE* stream, const char (&text)[N]) {
  std::fwrite(text, 1, N - 1, stream);
}

// Query and form parameters.
void SysHttpProcessQueryString(HttpRequest* req);
void SysHttpProcessPostQuery(FILE* stream, HttpRequest* req);
void SysHttpURLDecode(char* text);
char* SysHttpURLEncode(const char* text);  // heap text, the caller frees it
const char* SysHttpGetParameter(const HttpRequest* req, const char* name);
int SysHttpGetParameterCount(const HttpRequest* req);
const char* SysHttpGetParameterName(const HttpRequest* req, int index);
const char* SysHttpGetParameterValue(const HttpRequest* req, int index);

// Content types and content handlers.
using MimeHandler = void (*)(FILE* stream, FileRecord* file, long length, const char* root,
                             HttpRequest* req);
struct MimeEntry {
  const char* extension;  // with its leading dot
  const char* type;
  MimeHandler handler;
};
inline constexpr int kMimeTypeCount = 12;
extern MimeEntry mimeTypes[kMimeTypeCount];
int SysSetMimeHandler(const char* ext, MimeHandler handler);  // 0, or 1 when not in the table
MimeHandler SysGetMimeHandler(const char* name);
const char* SysGetMimeType(const char* name);
