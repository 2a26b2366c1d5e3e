#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/auth.h"
#include "http/cgi.h"
#include "http/dencode.h"
#include "http/files.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "torva/heap.h"
#include "torva/stream.h"
#include "torva/strings.h"
#include "torva/tcp.h"

char* http_root = nullptr;

namespace {

// Request line and header lines are read into buffers of this size.
constexpr int kLineBufferSize = 256;

constexpr char kDefaultRootPrefix[] = "UROM:";

// Drops the line end: the text ends at its first CR, then at its first LF.
// A line holds one LF at most, its last byte, so a CR is never behind it:
// the LF is looked for only when there is no CR.
void CutLineEnd(char* line) {
  char* end = std::strchr(line, '\r');
  if (end == nullptr) end = std::strchr(line, '\n');
  if (end != nullptr) *end = '\0';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// atoi's reading of a Content-Length, held to the field's 32-bit range: a
// number too large for it must not wrap into a small or negative length.
std::int32_t ContentLength(const char* value) {
  const long number = std::strtol(value, nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(number);
}

// Header lines the server keeps; any other is ignored. `field` is 0 for
// Content-Length, which is converted rather than copied.
struct KnownHeader {
  const char* name;        // compared ignoring case, up to and with its colon
  std::uint8_t length;     // of the name with its colon
  std::uint8_t field;      // offset of the field in HttpRequest, 0 for none
  char first;              // the name's first letter in lower case
};

constexpr KnownHeader kKnownHeaders[] = {
    {"Authorization:", 14, offsetof(HttpRequest, auth), 'a'},
    {kContentLengthLine + 2, 15, 0, 'c'},
    {kContentTypeField, 13, offsetof(HttpRequest, content_type), 'c'},
    {"Cookie:", 7, offsetof(HttpRequest, cookie), 'c'},
    {"User-Agent:", 11, offsetof(HttpRequest, user_agent), 'u'},
};

// A letter's lower case; a byte that is no letter stays apart from every
// letter's.
char Folded(char c) { return static_cast<char>(c | 0x20); }

// Out of line: inlined, its registers stay in the request's frame, which
// lies under every handler.
[[gnu::noinline]] const KnownHeader* FindKnownHeader(const char* line) {
  // Most lines are other headers: their first letter already tells.
  for (const KnownHeader& header : kKnownHeaders) {
    if (header.first == Folded(line[0]) && strncasecmp(line, header.name, header.length) == 0)
      return &header;
  }
  return nullptr;
}

// Stores one header line. False when a value cannot be copied: the caller
// then stops reading headers.
bool StoreHeader(HttpRequest* req, const char* line) {
  const KnownHeader* header = FindKnownHeader(line);
  if (header == nullptr) return true;
  const char* value = line + header->length;
  while (IsBlank(*value)) ++value;
  if (header->field == 0) {
    req->content_length = ContentLength(value);  // the last one counts
    return true;
  }
  char*& field = *reinterpret_cast<char**>(reinterpret_cast<char*>(req) + header->field);
  if (field != nullptr) return true;  // the first one counts
  field = CopyToHeap(value);
  return field != nullptr;
}

// Reads one line into a buffer of kLineBufferSize bytes. A line longer than
// the buffer keeps what fits and the rest is read and dropped through its
// LF: read as a line of its own, a tail could end the head early or pass for
// a header that no filter in front of the device saw. False when the stream
// ends or fails before the line does.
bool ReadLine(FILE* stream, char* line) {
  // fgets puts its NUL in the last byte only when it fills the buffer; this
  // tells a full buffer apart from a line with a NUL byte inside.
  char& last = line[kLineBufferSize - 1];
  last = 'x';
  if (std::fgets(line, kLineBufferSize, stream) == nullptr) return false;
  if (last == '\0' && line[kLineBufferSize - 2] != '\n') {
    int c;
    do c = std::getc(stream);
    while (c != '\n' && c != EOF);
  }
  return std::feof(stream) == 0 && std::ferror(stream) == 0;
}

// Reads header lines up to the blank line that ends the section, the end of
// the stream, or a value that cannot be stored. At the blank line the socket
// learns that the head is read, and whether a body follows (its close and
// its idle rule know no HTTP). False when the line buffer cannot be
// allocated.
bool ReadHeaders(FILE* stream, HttpRequest* req) {
  const HeapBlock line(kLineBufferSize);
  if (!line) return false;
  bool chunked_body = false;
  // A last line cut short by the end of the stream is dropped, not taken
  // as complete.
  while (ReadLine(stream, line.get())) {
    CutLineEnd(line.get());
    if (line.get()[0] == '\0') {
      SysTcpRequestHeadRead(_fileno(stream), chunked_body || req->content_length > 0);
      break;
    }
    if (Folded(line.get()[0]) == 't' && strncasecmp(line.get(), "Transfer-Encoding:", 18) == 0)
      chunked_body = true;
    if (!StoreHeader(req, line.get())) break;
  }
  return true;
}

int MethodCode(const char* word) {
  if (strcasecmp(word, "GET") == 0) return kMethodGet;
  if (strcasecmp(word, "HEAD") == 0) return kMethodHead;
  if (strcasecmp(word, "POST") == 0) return kMethodPost;
  return 0;
}

// Splits the request line and stores method, version, query and path. On a
// false result the request is finished: either an error page has been sent
// or a copy could not be allocated and nothing is sent.
bool ParseRequestLine(FILE* stream, HttpRequest* req, char* line) {
  char* method = line;
  char* target = NextWord(method);
  char* version = NextWord(target);
  NextWord(version);  // whatever follows the version word is ignored

  const int code = MethodCode(method);
  if (code == 0) {
    SysHttpSendError(stream, req, 501);
    return false;
  }
  req->method = code;
  if (target[0] == '\0' || version[0] == '\0') {
    SysHttpSendError(stream, req, 400);
    return false;
  }
  req->version = strcasecmp(version, "HTTP/0.9") == 0 ? 9 : 10;

  // Split before decoding, so an encoded '?' stays part of the path.
  char* question = std::strchr(target, '?');
  if (question != nullptr) {
    *question = '\0';
    req->query = CopyToHeap(question + 1);
    if (req->query == nullptr) return false;
    SysHttpProcessQueryString(req);
  }
  req->url = CopyToHeap(target);
  return req->url != nullptr;
}

bool IsCgiPath(const char* url) {
  const char* extension = FindLast(url, '.');
  return extension != nullptr && std::strcmp(extension, ".cgi") == 0;
}

// A CGI is checked against the directory of its path; the file step checks
// the file it finds against the directory that file lives in, which for a
// directory's index is the path itself.
void Dispatch(FILE* stream, HttpRequest* req) {
  if (SysDecodePath(req->url) == nullptr) {
    SysHttpSendError(stream, req, 400);
  } else if (!IsCgiPath(req->url)) {
    HttpServeFile(stream, req);
  } else if (HttpAuthCheck(stream, req, false) == 0) {
    SysCgiProcessRequest(stream, req);
  }
}

// Reads the request line and the head into the record. False when the
// request is finished already: an error page went out, or a block could not
// be allocated and nothing is sent. The line buffers are gone on return.
bool ReadRequest(FILE* stream, HttpRequest* req) {
  // Zero-filled, so the line reads as text even when the stream ends or
  // fails before anything arrives.
  const HeapBlock request_line(kLineBufferSize, /*zero_filled=*/true);
  if (!request_line) return false;
  // Whether the line was complete is not asked: the request is answered with
  // what arrived.
  ReadLine(stream, request_line.get());
  if (tcpRequestLog != nullptr) tcpRequestLog->request_line(_fileno(stream), request_line.get());
  CutLineEnd(request_line.get());

  // The whole head is read before the request line is looked at.
  if (!ReadHeaders(stream, req)) return false;
  return ParseRequestLine(stream, req, request_line.get());
}

}  // namespace

char* CopyToHeap(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(SysHeapAlloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void SysHttpProcessRequest(FILE* stream) {
  const RequestRecord record;
  if (record && ReadRequest(stream, record.get())) Dispatch(stream, record.get());
}

int SysRegisterHttpRoot(const char* root) {
  if (http_root != nullptr) SysHeapFree(http_root);
  http_root = root != nullptr && root[0] != '\0' ? CopyToHeap(root) : nullptr;
  return 0;
}

const char* HttpRootPrefix(const char* root) {
  return root != nullptr && root[0] != '\0' ? root : kDefaultRootPrefix;
}

char* FindLast(char* text, char c) {
  for (char* p = text + std::strlen(text); p != text;) {
    if (*--p == c) return p;
  }
  return nullptr;
}

char* NextWord(char* text) {
  while (*text != '\0' && !IsBlank(*text)) ++text;
  if (*text != '\0') *text++ = '\0';
  while (IsBlank(*text)) ++text;
  return text;
}

void DestroyRequestInfo(HttpRequest* req) {
  char* texts[] = {req->url, req->query, req->content_type, req->cookie, req->auth,
                   req->user_agent};
  for (char* text : texts) {
    if (text != nullptr) SysHeapFree(text);
  }
  if (req->param_table != nullptr) SysHeapFree(req->param_table);
  SysHeapFree(req);
}
