// The file step of the request dispatcher and the content type table.
#include "http/files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fs/uromfs.h"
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

constexpr MimeEntry& kUnknownExtension = mimeTypes[0];  // ".txt"
constexpr MimeEntry& kNoName = mimeTypes[1];            // ".html"

// The row whose extension ends `name` (ignoring case), the first one wins.
// Every extension is a dot and a word without dots, so only the text from
// the name's last dot on can end with one.
MimeEntry& FindMimeEntry(const char* name) {
  if (name == nullptr || *name == '\0') return kNoName;
  const char* dot = FindLast(name, '.');
  if (dot != nullptr) {
    for (MimeEntry& entry : mimeTypes) {
      if (strcasecmp(dot, entry.extension) == 0) return entry;
    }
  }
  return kUnknownExtension;
}

constexpr const char* kIndexNames[] = {"index.html", "index.shtml"};

// prefix + path in a block of exactly its length; null when out of memory.
char* JoinName(const char* prefix, const char* path) {
  const std::size_t prefix_length = std::strlen(prefix);
  const std::size_t path_size = std::strlen(path) + 1;
  auto* name = static_cast<char*>(SysHeapAlloc(prefix_length + path_size));
  if (name == nullptr) return nullptr;
  std::memcpy(name, prefix, prefix_length);
  std::memcpy(name + prefix_length, path, path_size);
  return name;
}

// Candidate `index` (0 the path, 1 and 2 its index names) as a heap text the
// caller releases; null when out of memory.
char* BuildCandidate(const char* prefix, const char* path, int index) {
  if (index == 0) return JoinName(prefix, path);
  // The index path goes through a zero-filled work block sized for the
  // longest form: path, '/', index name and NUL.
  const char* index_name = kIndexNames[index - 1];
  const HeapBlock work(std::strlen(path) + std::strlen(index_name) + 2, true);
  if (!work) return nullptr;
  std::strcat(std::strcat(std::strcpy(work.get(), path), IndexSeparator(path)), index_name);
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
      opened.index_name = index > 0 ? kIndexNames[index - 1] : nullptr;
      return CandidateResult::kOpened;
    }
  }
  return CandidateResult::kNotFound;
}

void SendFileBody(FILE* stream, FileRecord* file, long length) {
  if (length == 0) return;
  // A built-in file's bytes lie in the image: the stream takes them from
  // there in one write, without a transfer block. Its length is known.
  const unsigned char* bytes;
  const int count = UromReadInPlace(file, &bytes, static_cast<int>(std::min<long>(length, INT32_MAX)));
  if (count >= 0) {
    std::fwrite(bytes, 1, static_cast<std::size_t>(count), stream);  // nothing when empty
    return;
  }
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
  // The row whose extension ends `ext` is the one it names, if any.
  MimeEntry& entry = FindMimeEntry(ext);
  if (strcasecmp(entry.extension, ext) != 0) return 1;
  entry.handler = handler;
  return 0;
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
  // A handler's head announces no length; a plain file's does, unless the
  // device cannot tell it (negative): its body then runs until the device
  // yields nothing more.
  SysHttpSendHeaderBot(stream, type, opened.handler != nullptr || length < 0 ? -1 : length);
  // A HEAD answer is the head alone: no handler runs for it.
  if (req->method == kMethodHead) return;
  if (opened.handler != nullptr)
    opened.handler(stream, file.get(), length, http_root, req);
  else
    SendFileBody(stream, file.get(), length);
}
