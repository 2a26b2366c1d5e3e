// Server-side includes: include directives replaced while the page is sent.
//
// The page is scanned through one window of up to 512 bytes. Text is written
// up to the next "<!--"; the file is then re-positioned so that the next
// window starts at the comment, which is a directive only when its "-->" lies
// in that same window. Without a comment, a full window keeps its last 100
// bytes for the next one, so a "<!--" across the boundary is still found.
//
// An include page included by an include page does not call the handler
// again: the include hands its open file back, and the top page's handler
// runs it as the next run of a chain, innermost first, so the service
// thread's stack is the same at every depth.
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
// Include pages nest up to 8 deep, the top page included; one more is
// refused with the nesting line, which also ends a page that includes
// itself. The levels cost no stack: a nested page is a run of its own in the
// chain that the top page's handler loops over, each in its window's block.
// What a level costs is heap: its window and state (at most 513 + the run)
// and its open file.
constexpr int kMaxPageDepth = 8;

constexpr char kBadRequestText[] = "400 Bead request\n";
constexpr char kNoMemoryText[] = "500 Internal error\n";
constexpr char kNotFoundFormat[] = "404 Not found: %s\n";
constexpr char kTooDeepText[] = "508 Include nesting too deep\n";

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";
constexpr std::string_view kCgiDirectory = "cgi-bin/";

// Page handlers running at once, on every thread. Each top page has a stream
// of its own, so they are never more than the streams that can be open, but
// a page handler started inside a page run (by a CGI that runs a page) adds
// one: past that count it is refused. Scheduling is cooperative: no lock.
constexpr int kMaxPageRuns = kStreamSlots + 3;  // every stream that can be open
int pageRuns = 0;

bool IsWhitespace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

// Offset of `needle` in the first `size` bytes, or -1.
long FindText(const char* buffer, long size, const char* needle, std::size_t needle_size) {
  const long starts = size - static_cast<long>(needle_size) + 1;  // where it could begin
  for (long at = 0; at < starts; ++at) {
    const void* first = std::memchr(buffer + at, needle[0], static_cast<std::size_t>(starts - at));
    if (first == nullptr) break;
    at = static_cast<const char*>(first) - buffer;
    if (std::memcmp(buffer + at, needle, needle_size) == 0) return at;
  }
  return -1;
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

// Carries out one include virtual or exec cgi. An include page that it opens
// is not run here but returned open, for the caller to run (and close), so
// that nesting costs no stack: the only handler called from here is the
// active pages'. Null when there is none. Out of line: tools/stackcheck
// knows its handler call by this function's name.
[[gnu::noinline]] FileRecord* IncludeVirtual(FILE* stream, char* path, const char* root,
                                             HttpRequest* req) {
  if (SysDecodePath(path) == nullptr) {
    std::fputs(kBadRequestText, stream);
    return nullptr;
  }
  if (StartsWithNoCase(path, kCgiDirectory)) {
    IncludeCgi(stream, path, req);
    return nullptr;
  }
  const char* prefix = HttpRootPrefix(root);
  OpenedCandidate opened;
  switch (OpenFirstCandidate(prefix, path, opened)) {
    case CandidateResult::kNoMemory:
      std::fputs(kNoMemoryText, stream);
      return nullptr;
    case CandidateResult::kNotFound:
      // The last candidate tried is the path's "index.shtml".
      std::fprintf(stream, "404 Not found: %s%s%sindex.shtml\n", prefix, path,
                   IndexSeparator(path));
      return nullptr;
    case CandidateResult::kOpened:
      break;
  }
  if (opened.handler == SysHttpProcessSHTML) return opened.file;
  const FileGuard file(opened.file);
  const long length = _filelength(file.get());
  if (opened.handler != nullptr) {
    opened.handler(stream, file.get(), length, root, req);
  } else {
    SendFileBody(stream, file.get(), length);
  }
  return nullptr;
}

enum class DirectiveKind : std::uint8_t { kIncludeVirtual, kIncludeFile, kExecCgi };

// What to do with a comment: copy it, drop it, or carry out its directive.
enum class CommentAction : std::uint8_t { kCopyThrough, kDrop, kExecute };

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

// The scan of one page, kept at the start of its window's heap block:
// position is the count of page bytes dealt with. A nested page's run links
// to the run of the page that included it.
class PageRun {
 public:
  enum class Step { kText, kDirective, kDone };

  PageRun(PageRun* parent, FILE* stream, FileRecord* file, long length, long window)
      : parent_(parent), stream_(stream), file_(file), length_(length), window_(window) {}

  // A run in a block of its own with its window; null when out of memory.
  static PageRun* Start(PageRun* parent, FILE* stream, FileRecord* file, long length) {
    const long window = length < 0 ? kWindowSize : std::min(length, kWindowSize);
    void* block = SysHeapAlloc(sizeof(PageRun) + static_cast<std::size_t>(window) + 1);
    if (block == nullptr) return nullptr;
    return new (block) PageRun(parent, stream, file, length, window);
  }

  // Scans the next window. A directive to carry out is left in directive()
  // (its value ends with a NUL in the window): the caller carries it out, so
  // this frame is not below the include.
  [[gnu::noinline]] Step Scan() {
    if (length_ >= 0 && position_ == length_) return Step::kDone;
    std::memset(buffer(), 0, static_cast<std::size_t>(window_) + 1);
    const long wanted = length_ < 0 ? window_ : std::min(length_ - position_, window_);
    const int got = _read(file_, buffer(), static_cast<int>(wanted));
    // A read that yields nothing makes no progress: end the page here.
    if (got <= 0) return Step::kDone;
    if (in_comment_) return ScanComment(got);
    ScanText(got);
    return Step::kText;
  }

  const ParsedDirective& directive() const { return directive_; }
  PageRun* parent() const { return parent_; }
  FileRecord* file() const { return file_; }

 private:
  char* buffer() { return reinterpret_cast<char*>(this + 1); }

  void Advance(long count, bool seek) {
    position_ += count;
    if (seek) _seek(file_, position_, kSeekSet);
  }

  void ScanText(long got) {
    const long comment = FindText(buffer(), got, kCommentOpen.data(), kCommentOpen.size());
    if (comment >= 0) {
      Write(stream_, buffer(), comment);
      Advance(comment, true);  // the next window starts at the "<!--"
      in_comment_ = true;
    } else if (length_ < 0 || length_ > window_) {
      const long count = std::min(got, window_ - kWindowOverlap);
      Write(stream_, buffer(), count);
      Advance(count, true);
    } else {
      Write(stream_, buffer(), got);
      Advance(got, false);
    }
  }

  // The window starts with "<!--": a directive, or a comment copied or dropped.
  Step ScanComment(long got) {
    in_comment_ = false;
    const long end = FindText(buffer(), got, kCommentClose.data(), kCommentClose.size());
    if (end < 0) {
      // The comment does not fit the window: send it as ordinary text.
      Write(stream_, buffer(), got);
      Advance(got, false);
      return Step::kText;
    }
    directive_ = ParseDirective(buffer(), static_cast<std::uint16_t>(end));
    if (directive_.action == CommentAction::kCopyThrough) {
      Write(stream_, buffer(), end + static_cast<long>(kCommentClose.size()));
    }
    // The file goes on after the "-->"; the window keeps the value.
    Advance(end + static_cast<long>(kCommentClose.size()), true);
    return directive_.action == CommentAction::kExecute ? Step::kDirective : Step::kText;
  }

  PageRun* parent_;
  FILE* stream_;
  FileRecord* file_;
  long length_;  // negative when the device cannot tell it
  long window_;
  long position_ = 0;
  ParsedDirective directive_;
  bool in_comment_ = false;
};

static_assert(std::is_trivially_destructible_v<PageRun> &&
              sizeof(PageRun) % alignof(PageRun) == 0);

}  // namespace

int SysRegisterSsi() { return SysSetMimeHandler(".shtml", SysHttpProcessSHTML); }

std::size_t SsiPageRunStateSize() { return sizeof(PageRun); }

void SysHttpProcessSHTML(FILE* stream, FileRecord* file, long length, const char* root,
                         HttpRequest* req) {
  // The innermost page's run is the one that goes on; a finished nested
  // page closes its file and hands back to the page that included it. The
  // top page starts as a nested one does, but its file stays the caller's;
  // past the count of page handlers it is refused as a nested page would be.
  PageRun* run = nullptr;
  int depth = pageRuns < kMaxPageRuns ? 0 : kMaxPageDepth;
  ++pageRuns;
  FileRecord* page = file;
  long page_length = length;
  do {
    if (run == nullptr || page != nullptr) {
      if (depth >= kMaxPageDepth) {
        std::fputs(kTooDeepText, stream);
      } else if (PageRun* inner = PageRun::Start(run, stream, page, page_length)) {
        ++depth;
        run = inner;
        page = nullptr;
        continue;
      }
      if (run != nullptr) _close(page);
      page = nullptr;
      continue;
    }
    const PageRun::Step step = run->Scan();
    if (step == PageRun::Step::kDone) {
      PageRun* const outer = run->parent();
      FileRecord* const done = run->file();
      SysHeapFree(run);
      if (outer != nullptr) _close(done);
      --depth;
      run = outer;
    } else if (step == PageRun::Step::kDirective) {
      const ParsedDirective& directive = run->directive();
      if (directive.kind == DirectiveKind::kIncludeFile) {
        IncludeFile(stream, directive.value);
      } else {
        page = IncludeVirtual(stream, directive.value, root, req);
        if (page != nullptr) page_length = _filelength(page);
      }
    }
  } while (run != nullptr);
  --pageRuns;
}

void SysSsiProcessVirtual(FILE* stream, char* path, const char* root, HttpRequest* req) {
  const FileGuard page(IncludeVirtual(stream, path, root, req));
  if (page.is_open()) SysHttpProcessSHTML(stream, page.get(), _filelength(page.get()), root, req);
}

void SysSsiSkipWhitespace(const char* buffer, std::uint16_t& position, std::uint16_t end) {
  while (position < end && IsWhitespace(buffer[position])) ++position;
}
