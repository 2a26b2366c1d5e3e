// Helpers shared inside the HTTP server (request reader, file step, includes).
#pragma once

#include <cstdio>
#include <cstring>

#include "http/httpd.h"
#include "torva/heap.h"

// Header names as the heads write them (the length line with the CR LF of
// the line before it); the reader compares them without their blank.
inline constexpr char kContentTypeField[] = "Content-Type: ";
inline constexpr char kContentLengthLine[] = "\r\nContent-Length: ";

// The last `c` in `text`, or null: strrchr, which on the device looks for
// every `c` from the start, while this looks from the end.
char* FindLast(char* text, char c);
inline const char* FindLast(const char* text, char c) {
  return FindLast(const_cast<char*>(text), c);
}

// Ends the word at `text` (NUL over the first blank) and returns the next word.
char* NextWord(char* text);
// Releases the request's texts, its table and the record.
void DestroyRequestInfo(HttpRequest* req);
// The file step: serves a request that is neither refused nor a CGI request
// and closes the file it opened.
void HttpServeFile(FILE* stream, HttpRequest* req);
// The prefix in use: http_root, or "UROM:" while none is registered.
const char* HttpRootPrefix(const char* root);
// A heap copy of `text` at its exact length, or null when the heap has no room.
char* CopyToHeap(const char* text);
// The access check for `directory`, which SysHttpAuthValidate makes for the
// directory of the request's path. It decodes the credentials in place, so
// a request is checked once. 0 when it may proceed, -1 when it is refused.
int HttpAuthValidateDirectory(HttpRequest* req, const char* directory);
// The access check of what a request opens, with the 401 answer when it is
// refused (-1; 0 when it may proceed). What it opens lives in the directory
// of the path, or, when `path_names_directory` (a directory's index found
// for a path without its final '/'), in the directory the path names.
int HttpAuthCheck(FILE* stream, HttpRequest* req, bool path_names_directory);
// The 401 answer with the challenge for `realm`, the protected directory.
void HttpSendUnauthorized(FILE* stream, HttpRequest* req, const char* realm);

// Cuts a normalised path at its last '/' while it lives, so that the path
// reads as its directory, and puts the '/' back when it goes. The access
// check looks this name up and the 401 challenge names it as the realm.
class DirectoryOfPath {
 public:
  explicit DirectoryOfPath(char* path)
      : path_(path), slash_(path != nullptr ? FindLast(path, '/') : nullptr) {
    if (slash_ != nullptr) *slash_ = '\0';
  }
  ~DirectoryOfPath() {
    if (slash_ != nullptr) *slash_ = '/';
  }
  DirectoryOfPath(const DirectoryOfPath&) = delete;
  DirectoryOfPath& operator=(const DirectoryOfPath&) = delete;

  // "." for a name at the top level.
  const char* name() const { return slash_ != nullptr ? path_ : "."; }

 private:
  char* path_;
  char* slash_;
};

// Owns a zero-filled request record (null when the heap had no room) with
// everything in it, and releases it with DestroyRequestInfo.
class RequestRecord {
 public:
  RequestRecord() : req_(static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)))) {}
  ~RequestRecord() {
    if (req_ != nullptr) DestroyRequestInfo(req_);
  }
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  HttpRequest* get() const { return req_; }
  explicit operator bool() const { return req_ != nullptr; }

 private:
  HttpRequest* req_;
};
