// Pieces of the file step that the include processor reuses: the file
// guard, the three candidate names, and the plain body sender.
#pragma once

#include <cstddef>
#include <cstdio>

#include "http/httpd.h"
#include "torva/device.h"
#include "torva/heap.h"

// Transfer block of the plain sender and of included files.
inline constexpr int kTransferSize = 512;

// _open reports failure as kInvalidFile; null is refused as well.
inline bool IsOpenFile(const FileRecord* file) { return file != nullptr && file != kInvalidFile; }

// Closes an open file handle when the scope ends.
class FileGuard {
 public:
  explicit FileGuard(FileRecord* file) : file_(file) {}
  ~FileGuard() {
    if (IsOpenFile(file_)) _close(file_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  bool is_open() const { return IsOpenFile(file_); }
  FileRecord* get() const { return file_; }

 private:
  FileRecord* file_;
};

// Outcome of trying the candidate names of a web path.
enum class CandidateResult { kOpened, kNotFound, kNoMemory };

struct OpenedCandidate {
  FileRecord* file = kInvalidFile;  // open handle when kOpened; the caller closes it
  MimeHandler handler = nullptr;    // handler of the name that opened
  const char* index_name = nullptr; // "index.html" or "index.shtml" when one of those opened
};

// Tries prefix + path, then its "index.html", then its "index.shtml", and
// stops at the first that opens. Every name block is released before return.
CandidateResult OpenFirstCandidate(const char* prefix, const char* path, OpenedCandidate& opened);

// The separator put between a path and an index name: "/" unless the path is
// empty or already ends with '/'.
const char* IndexSeparator(const char* path);

// Copies the file body to the stream through one 512-byte heap block. A
// negative `length` (unknown) copies until a read yields nothing. Stops early
// when a read yields nothing or the stream refuses a write. Writes nothing
// when the block cannot be allocated.
void SendFileBody(FILE* stream, FileRecord* file, long length);
