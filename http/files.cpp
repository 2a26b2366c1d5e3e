// The file step of the request dispatcher and the content type table.
#include "http/files.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/strings.h"

// One row per line, in lookup order.
// clang-format off
MimeEntry mimeTypes[kMimeTypeCount] = {
    {".txt", "text/plain", nullptr},
    {".html", "text/html", nullptr},
    {".shtml", "text/html", nullptr},
    {".asp", "text/html", nullptr},
    {".htm", "text/html", nullptr},
    {".gif", "image/gif", nullptr},
    {".jpg", "image/jpeg", nullptr},
    {".png", "image/png", nullptr},
    {".pdf", "application/pdf", nullptr},
    {".js", "application/x-javascript", nullptr},
    {".css", "text/css", nullptr},
    {".xml", "text/xml", nullptr},
};
// clang-format on

namespace {

constexpr const MimeEntry& kUnknownExtension = mimeTypes[0];  // ".txt"
constexpr const MimeEntry& kNoName = mimeTypes[1];            // ".html"

// The row whose extension ends `name` (ignoring case), the first one wins.
const MimeEntry& FindMimeEntry(const char* name) {
  if (name == nullptr || *name == '\0') return kNoName;
  const std::size_t name_length = std::strlen(name);
  for (const MimeEntry& entry : mimeTypes) {
    const std::size_t extension_length = std::strlen(entry.extension);
    if (name_length >= extension_length &&
        strcasecmp(name + name_length - extension_length, entry.extension) == 0)
      return entry;
  }
  return kUnknownExtension;
}

constexpr std::string_view kIndexNames[] = {"index.html", "index.shtml"};

// prefix + path in a block of exactly its length; null when out of memory.
char* JoinName(const char* prefix, const char* path) {
  const std::size_t prefix_length = std::strlen(prefix);
  const std::size_t path_length = std::strlen(path);
  auto* name = static_cast<char*>(SysHeapAlloc(prefix_length + path_length + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, prefix, prefix_length);
  std::memcpy(name + prefix_length, path, path_length + 1);
  return name;
}

// Candidate `index` (0 the path, 1 and 2 its index names) as a heap text the
// caller releases; null when out of memory.
char* BuildCandidate(const char* prefix, const char* path, int index) {
  if (index == 0) return JoinName(prefix, path);
  // The index path goes through a work block sized for the longest form:
  // path, '/', index name and NUL.
  const std::string_view index_name = kIndexNames[index - 1];
  const std::size_t path_length = std::strlen(path);
  HeapBlock work(path_length + index_name.size() + 2, true);
  if (!work) return nullptr;
  char* cursor = work.get();
  std::memcpy(cursor, path, path_length);
  cursor += path_length;
  const char* separator = IndexSeparator(path);
  const std::size_t separator_length = std::strlen(separator);
  std::memcpy(cursor, separator, separator_length);
  std::memcpy(cursor + separator_length, index_name.data(), index_name.size());
  return JoinName(prefix, work.get());
}

}  // namespace

const char* IndexSeparator(const char* path) {
  const std::size_t length = std::strlen(path);
  return length == 0 || path[length - 1] == '/' ? "" : "/";
}

CandidateResult OpenFirstCandidate(const char* prefix, const char* path, OpenedCandidate& opened) {
  for (int index = 0; index < 3; ++index) {
    // The name block is released on return, before the file is sent.
    const OwnedText name(BuildCandidate(prefix, path, index));
    if (!name) return CandidateResult::kNoMemory;
    FileRecord* file = _open(name.get(), kOpenMode);
    if (IsOpenFile(file)) {
      opened.file = file;
      opened.handler = SysGetMimeHandler(name.get());
      opened.index_name = index > 0 ? kIndexNames[index - 1].data() : nullptr;
      return CandidateResult::kOpened;
    }
  }
  return CandidateResult::kNotFound;
}

void SendFileBody(FILE* stream, FileRecord* file, long length) {
  if (length == 0) return;
  HeapBlock buffer(kTransferSize);
  if (!buffer) return;
  const bool length_known = length > 0;
  long remaining = length;
  while (!length_known || remaining > 0) {
    const int wanted =
        length_known ? static_cast<int>(std::min<long>(remaining, kTransferSize)) : kTransferSize;
    const int got = _read(file, buffer.get(), wanted);
    // A failing or empty read makes no progress: the body ends here.
    if (got <= 0) return;
    if (std::fwrite(buffer.get(), 1, static_cast<std::size_t>(got), stream) == 0) return;
    remaining -= got;
  }
}

int SysSetMimeHandler(const char* ext, MimeHandler handler) {
  if (ext == nullptr) return 1;
  for (MimeEntry& entry : mimeTypes) {
    if (strcasecmp(entry.extension, ext) == 0) {
      entry.handler = handler;
      return 0;
    }
  }
  return 1;
}

MimeHandler SysGetMimeHandler(const char* name) { return FindMimeEntry(name).handler; }

const char* SysGetMimeType(const char* name) { return FindMimeEntry(name).type; }

void HttpServeFile(FILE* stream, HttpRequest* req) {
  OpenedCandidate opened;
  const CandidateResult found = OpenFirstCandidate(HttpRootPrefix(http_root), req->url, opened);
  if (found == CandidateResult::kNoMemory) {
    SysHttpSendError(stream, req, 500);
    return;
  }
  FileGuard file(opened.file);
  // The index of a path named without its final '/' lives in the directory
  // the path names; anything else, found or not, in the path's directory.
  // A missing file is checked too, so a refusal tells nothing of what exists.
  if (HttpAuthCheck(stream, req,
                    opened.index_name != nullptr && IndexSeparator(req->url)[0] != '\0') != 0)
    return;
  if (found == CandidateResult::kNotFound) {
    SysHttpSendError(stream, req, 404);
    return;
  }
  const long length = _filelength(file.get());
  // An index file that answers for a directory is sent as what it is; a
  // requested file name keeps the type of its own extension.
  const char* type = SysGetMimeType(opened.index_name != nullptr ? opened.index_name : req->url);
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  if (opened.handler != nullptr) {
    SysHttpSendHeaderBot(stream, type, -1);
    // A handler writes the body, and a HEAD answer has none.
    if (req->method != kMethodHead) opened.handler(stream, file.get(), length, http_root, req);
    return;
  }
  // An unknown length (negative) goes out without Content-Length; the body
  // then runs until the device yields nothing more.
  SysHttpSendHeaderBot(stream, type, length < 0 ? -1 : length);
  if (req->method == kMethodHead) return;
  SendFileBody(stream, file.get(), length);
}
