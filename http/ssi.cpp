// Server-side includes: include directives replaced while the page is sent.
//
// The page is scanned through one window of up to 512 bytes. Text is written
// up to the next "<!--"; the file is then re-positioned so that the next
// window starts at the comment, which is a directive only when its "-->" lies
// in that same window. Without a comment, a full window keeps its last 100
// bytes for the next one, so a "<!--" across the boundary is still found.
#include "http/ssi.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "http/cgi.h"
#include "http/dencode.h"
#include "http/files.h"
#include "http/httpd_internal.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/stream.h"
#include "torva/strings.h"

namespace {

constexpr long kWindowSize = 512;
constexpr long kWindowOverlap = 100;
// Page runs of includes do not nest: an include page inside an include page
// is refused. A service thread has 1024 bytes of stack, and one page run with
// a formatted write below it that flushes into the socket already takes more;
// each further level would add 144 bytes (the page handler's and the
// include's frames, on the board). Also stops a page that includes itself.
constexpr int kMaxPageDepth = 1;

constexpr char kBadRequestText[] = "400 Bead request\n";
constexpr char kNoMemoryText[] = "500 Internal error\n";
constexpr char kNotFoundFormat[] = "404 Not found: %s\n";
constexpr char kTooDeepText[] = "508 Include nesting too deep\n";

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";
constexpr std::string_view kCgiDirectory = "cgi-bin/";

// Nesting depth of page runs per response stream. Nested runs always write
// to the stream of their page, and each stream belongs to one thread.
// Scheduling is cooperative and nothing here blocks, so no lock is needed.
struct DepthSlot {
  FILE* stream;
  int depth;
};
constexpr int kDepthSlots = kStreamSlots + 3;  // every stream that can be open
DepthSlot depthSlots[kDepthSlots] = {};

// One level of page runs on a stream for the guard's scope.
class PageDepthGuard {
 public:
  explicit PageDepthGuard(FILE* stream) {
    DepthSlot* free_slot = nullptr;
    for (DepthSlot& slot : depthSlots) {
      if (slot.stream == stream) {
        slot_ = &slot;
        break;
      }
      if (slot.stream == nullptr && free_slot == nullptr) free_slot = &slot;
    }
    if (slot_ == nullptr) {
      if (free_slot == nullptr) return;
      slot_ = free_slot;
      slot_->stream = stream;
      slot_->depth = 0;
    }
    if (slot_->depth >= kMaxPageDepth) {
      slot_ = nullptr;  // the outer levels keep the slot
      return;
    }
    ++slot_->depth;
  }
  ~PageDepthGuard() {
    if (slot_ != nullptr && --slot_->depth == 0) slot_->stream = nullptr;
  }
  PageDepthGuard(const PageDepthGuard&) = delete;
  PageDepthGuard& operator=(const PageDepthGuard&) = delete;

  bool entered() const { return slot_ != nullptr; }

 private:
  DepthSlot* slot_ = nullptr;
};

bool IsWhitespace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

// Offset of `needle` in the first `size` bytes, or -1.
long FindText(const char* buffer, long size, std::string_view needle) {
  const std::string_view haystack(buffer, static_cast<std::size_t>(size));
  const std::size_t at = haystack.find(needle);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

bool StartsWithNoCase(const char* text, std::string_view prefix) {
  return strncasecmp(text, prefix.data(), prefix.size()) == 0;
}

void Write(FILE* stream, const char* bytes, long count) {
  if (count > 0) std::fwrite(bytes, 1, static_cast<std::size_t>(count), stream);
}

// Copies an optional text of the page's request; false when out of memory.
bool CopyOptional(const char* source, char*& target) {
  if (source == nullptr) return true;
  target = CopyToHeap(source);
  return target != nullptr;
}

// Runs the CGI named by a normalised "cgi-bin/..." path (query included)
// with a request record of its own, as a GET of the page's client.
void IncludeCgi(FILE* stream, char* path, const HttpRequest* page) {
  const RequestRecord owner;
  HttpRequest* record = owner.get();
  if (record == nullptr) {
    std::fputs(kNoMemoryText, stream);
    return;
  }
  record->method = kMethodGet;
  record->version = page != nullptr ? page->version : 0;
  record->content_length = 0;
  if (page != nullptr && (!CopyOptional(page->user_agent, record->user_agent) ||
                          !CopyOptional(page->cookie, record->cookie))) {
    std::fputs(kNoMemoryText, stream);
    return;
  }
  if (char* question = std::strchr(path, '?'); question != nullptr) {
    *question = '\0';
    record->query = CopyToHeap(question + 1);
    if (record->query == nullptr) {
      std::fputs(kNoMemoryText, stream);
      return;
    }
    SysHttpProcessQueryString(record);
  }
  record->url = CopyToHeap(path);
  if (record->url == nullptr) {
    std::fputs(kNoMemoryText, stream);
    return;
  }
  SysCgiProcessRequest(stream, record);
}

// Opens a platform path as written and copies it raw.
void IncludeFile(FILE* stream, const char* path) {
  const FileGuard file(_open(path, kOpenMode));
  if (!file.is_open()) {
    std::fprintf(stream, kNotFoundFormat, path);
    return;
  }
  SendFileBody(stream, file.get(), _filelength(file.get()));
}

enum class DirectiveKind { kIncludeVirtual, kIncludeFile, kExecCgi };

// What to do with a comment: copy it, drop it, or carry out its directive.
enum class CommentAction { kCopyThrough, kDrop, kExecute };

struct ParsedDirective {
  CommentAction action = CommentAction::kCopyThrough;
  DirectiveKind kind = DirectiveKind::kIncludeVirtual;
  char* value = nullptr;  // NUL-terminated inside the window
};

// Parses the comment between offset 4 and `end` (where its "-->" starts).
// Ends the value with a NUL in the buffer when it is carried out.
ParsedDirective ParseDirective(char* buffer, std::uint16_t end) {
  ParsedDirective result;
  std::uint16_t at = static_cast<std::uint16_t>(kCommentOpen.size());
  SysSsiSkipWhitespace(buffer, at, end);
  if (at >= end) return result;

  bool is_include = false;
  if (StartsWithNoCase(buffer + at, "#include")) {
    at += 8;
    is_include = true;
  } else if (StartsWithNoCase(buffer + at, "#exec")) {
    at += 5;
  } else {
    return result;
  }
  if (at >= end) return result;
  SysSsiSkipWhitespace(buffer, at, end);
  if (at >= end) return result;

  if (is_include && StartsWithNoCase(buffer + at, "virtual")) {
    at += 7;
    result.kind = DirectiveKind::kIncludeVirtual;
  } else if (is_include && StartsWithNoCase(buffer + at, "file")) {
    at += 4;
    result.kind = DirectiveKind::kIncludeFile;
  } else if (!is_include && StartsWithNoCase(buffer + at, "cgi")) {
    at += 3;
    result.kind = DirectiveKind::kExecCgi;
  } else {
    return result;
  }
  if (at >= end) return result;
  SysSsiSkipWhitespace(buffer, at, end);
  if (at >= end || buffer[at] != '=') return result;
  ++at;
  SysSsiSkipWhitespace(buffer, at, end);
  if (at >= end) return result;

  if (buffer[at] != '"') {
    result.action = CommentAction::kDrop;
    return result;
  }
  const std::uint16_t value_start = at + 1;
  if (value_start >= end) return result;
  char* closing = static_cast<char*>(std::memchr(buffer + value_start, '"', end - value_start));
  if (closing == nullptr) return result;
  *closing = '\0';
  result.action = CommentAction::kExecute;
  result.value = buffer + value_start;
  return result;
}

// Handles the comment that starts the window and ends at `end`.
void ProcessComment(FILE* stream, char* buffer, std::uint16_t end, const char* root,
                    HttpRequest* req) {
  const ParsedDirective directive = ParseDirective(buffer, end);
  switch (directive.action) {
    case CommentAction::kCopyThrough:
      Write(stream, buffer, end + static_cast<long>(kCommentClose.size()));
      return;
    case CommentAction::kDrop:
      return;
    case CommentAction::kExecute:
      break;
  }
  if (directive.kind == DirectiveKind::kIncludeFile) {
    IncludeFile(stream, directive.value);
  } else {
    SysSsiProcessVirtual(stream, directive.value, root, req);
  }
}

// The scan of one page: position is the count of page bytes dealt with.
class PageRun {
 public:
  PageRun(FILE* stream, FileRecord* file, long length, char* buffer, long window, const char* root,
          HttpRequest* req)
      : stream_(stream),
        file_(file),
        length_(length),
        buffer_(buffer),
        window_(window),
        root_(root),
        req_(req) {}

  void Run() {
    while (length_ < 0 || position_ != length_) {
      std::memset(buffer_, 0, static_cast<std::size_t>(window_) + 1);
      const long wanted = length_ < 0 ? window_ : std::min(length_ - position_, window_);
      const int got = _read(file_, buffer_, static_cast<int>(wanted));
      // A read that yields nothing makes no progress: end the page here.
      if (got <= 0) return;
      if (in_comment_) {
        ScanComment(got);
      } else {
        ScanText(got);
      }
    }
  }

 private:
  void Advance(long count, bool seek) {
    position_ += count;
    if (seek) _seek(file_, position_, kSeekSet);
  }

  void ScanText(long got) {
    const long comment = FindText(buffer_, got, kCommentOpen);
    if (comment >= 0) {
      Write(stream_, buffer_, comment);
      Advance(comment, true);  // the next window starts at the "<!--"
      in_comment_ = true;
    } else if (length_ < 0 || length_ > window_) {
      const long count = std::min(got, window_ - kWindowOverlap);
      Write(stream_, buffer_, count);
      Advance(count, true);
    } else {
      Write(stream_, buffer_, got);
      Advance(got, false);
    }
  }

  void ScanComment(long got) {
    in_comment_ = false;
    const long end = FindText(buffer_, got, kCommentClose);
    if (end < 0) {
      // The comment does not fit the window: send it as ordinary text.
      Write(stream_, buffer_, got);
      Advance(got, false);
      return;
    }
    ProcessComment(stream_, buffer_, static_cast<std::uint16_t>(end), root_, req_);
    Advance(end + static_cast<long>(kCommentClose.size()), true);
  }

  FILE* stream_;
  FileRecord* file_;
  long length_;  // negative when the device cannot tell it
  char* buffer_;
  long window_;
  const char* root_;
  HttpRequest* req_;
  long position_ = 0;
  bool in_comment_ = false;
};

static_assert(std::is_trivially_destructible_v<PageRun> &&
              sizeof(PageRun) % alignof(PageRun) == 0);

}  // namespace

int SysRegisterSsi() { return SysSetMimeHandler(".shtml", SysHttpProcessSHTML); }

std::size_t SsiPageRunStateSize() { return sizeof(PageRun); }

void SysHttpProcessSHTML(FILE* stream, FileRecord* file, long length, const char* root,
                         HttpRequest* req) {
  const PageDepthGuard depth(stream);
  if (!depth.entered()) {
    std::fputs(kTooDeepText, stream);
    return;
  }
  const long window = length < 0 ? kWindowSize : std::min(length, kWindowSize);
  // The run's state shares the page buffer's block instead of the stack: each
  // include level costs a service thread's 1024-byte stack its frames only.
  const HeapBlock block(sizeof(PageRun) + static_cast<std::size_t>(window) + 1);
  if (!block) return;
  auto* run = new (block.get()) PageRun(stream, file, length, block.get() + sizeof(PageRun),
                                        window, root, req);
  run->Run();
}

void SysSsiProcessVirtual(FILE* stream, char* path, const char* root, HttpRequest* req) {
  if (SysDecodePath(path) == nullptr) {
    std::fputs(kBadRequestText, stream);
    return;
  }
  if (StartsWithNoCase(path, kCgiDirectory)) {
    IncludeCgi(stream, path, req);
    return;
  }
  const char* prefix = HttpRootPrefix(root);
  OpenedCandidate opened;
  switch (OpenFirstCandidate(prefix, path, opened)) {
    case CandidateResult::kNoMemory:
      std::fputs(kNoMemoryText, stream);
      return;
    case CandidateResult::kNotFound:
      // The last candidate tried is the path's "index.shtml".
      std::fprintf(stream, "404 Not found: %s%s%sindex.shtml\n", prefix, path,
                   IndexSeparator(path));
      return;
    case CandidateResult::kOpened:
      break;
  }
  const FileGuard file(opened.file);
  const long length = _filelength(file.get());
  if (opened.handler != nullptr) {
    opened.handler(stream, file.get(), length, root, req);
  } else {
    SendFileBody(stream, file.get(), length);
  }
}

void SysSsiSkipWhitespace(const char* buffer, std::uint16_t& position, std::uint16_t end) {
  while (position < end && IsWhitespace(buffer[position])) ++position;
}
