// The whole request reader: bytes as a client sends them, through a memory
// stream into SysHttpProcessRequest, with the registries the application's
// start-up makes (its CGIs, Basic auth for "cgi-bin", include pages, active
// pages and the page variable callback) and the built-in content.
//
// Input: a control byte (see fuzz_support.h; bit 6 serves the request from
// a memory device with include and active pages instead of the built-in
// content), then the request bytes.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/diag.h"
#include "app/form.h"
#include "app/wheel.h"
#include "fs/uromfs.h"
#include "fuzz/fuzz_support.h"
#include "http/asp.h"
#include "http/auth.h"
#include "http/cgi.h"
#include "http/dencode.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "http/ssi.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

char* memory_root = nullptr;

void RegisterAsStartUpDoes() {
  fuzz::Check(SysRegisterDevice(&devUrom, 0, 0) == 0, "register UROM");
  const struct {
    const char* name;
    CgiHandler handler;
  } cgis[] = {{"wheel.cgi", WheelCgi},
              {"threads.cgi", ShowThreads},
              {"timers.cgi", ShowTimers},
              {"sockets.cgi", ShowSockets},
              {"form.cgi", ShowForm}};
  for (const auto& cgi : cgis) fuzz::Check(SysRegisterCgi(cgi.name, cgi.handler) == 0, "cgi");
  // The product's credentials are a setting; these are the dictionary's.
  fuzz::Check(SysRegisterAuth("cgi-bin", "admin:secret") == 0, "auth");
  fuzz::Check(SysRegisterSsi() == 0, "ssi");
  fuzz::Check(SysRegisterAsp() == 0, "asp");
  fuzz::Check(SysRegisterAspCallback(ASPCallback) == 0, "asp callback");
}

void AddMemoryPages() {
  fuzz::memdev::Register();
  fuzz::memdev::Add("index.shtml",
                    "<h1><!--#include virtual=\"/page.asp\"--></h1>\r\n"
                    "<!--#exec cgi=\"/cgi-bin/form.cgi?a=1&b=%2541\"-->\r\n"
                    "<!--#include file=\"UROM:index.html\"--><!--#include virtual=\"/\"-->\r\n");
  fuzz::memdev::Add("page.asp", "<%sys_version%> <%sys_ip_addr%> <%usr_date%> <<% x >");
  fuzz::memdev::Add("dir/index.html", "dir index\r\n");
  fuzz::memdev::Add("cgi-bin/index.html", "protected index\r\n");
  fuzz::memdev::Add("loop.shtml", "<!--#include virtual=\"/loop.shtml\"-->");
  fuzz::memdev::Add("short.txt", "ends early", 4096);
}

// The head as the reader must take it. A line is at most 255 bytes up to
// and including its LF; the rest of a longer line is dropped through its LF;
// a line the stream ends inside is no line. Each line counts up to its first
// NUL, CR or LF. The request line is taken whatever it is; header lines end
// at the first empty one.
struct ModelHead {
  std::string request_line;
  std::string auth;  // the first Authorization line's value
  bool has_auth = false;
};

ModelHead ReadModelHead(std::string_view request) {
  std::size_t pos = 0;
  auto next_line = [&](std::string& line) {
    const std::size_t lf = request.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? request.size() : lf + 1;
    line.assign(request.substr(pos, std::min<std::size_t>(end - pos, 255)));
    pos = end;
    line.resize(std::strlen(line.c_str()));
    line.resize(std::min(line.find('\r'), line.size()));
    line.resize(std::min(line.find('\n'), line.size()));
    return lf != std::string_view::npos;
  };
  ModelHead head;
  next_line(head.request_line);
  std::string line;
  while (next_line(line) && !line.empty()) {
    if (head.has_auth || strncasecmp(line.c_str(), "Authorization:", 14) != 0) continue;
    std::size_t value = 14;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    head.auth = line.substr(value);
    head.has_auth = true;
  }
  return head;
}

// Whether the answer asks for credentials exactly when the head, read by the
// rule above, lacks the right ones for a path in "cgi-bin" (a page in it, or
// the directory's own index where one exists). Requests answered before the
// access check (an unknown method, no target or version word, a target not
// starting with '/') are not judged.
void CheckAccess(int code, std::string_view request, bool index_exists) {
  const ModelHead head = ReadModelHead(request);
  std::string line = head.request_line;
  char* method = line.data();
  char* target = NextWord(method);
  char* version = NextWord(target);
  NextWord(version);
  const bool known_method = strcasecmp(method, "GET") == 0 || strcasecmp(method, "HEAD") == 0 ||
                            strcasecmp(method, "POST") == 0;
  if (!known_method || *target == '\0' || *version == '\0') return;
  if (char* question = std::strchr(target, '?')) *question = '\0';
  const char* path = SysDecodePath(target);
  if (path == nullptr) return;
  const std::string_view decoded(path);
  const bool in_directory =
      decoded.starts_with("cgi-bin/") && decoded.find('/', 8) == std::string_view::npos;
  const bool is_protected = in_directory || (index_exists && decoded == "cgi-bin");
  bool admitted = false;
  if (head.has_auth && head.auth.starts_with("Basic ")) {
    std::string credentials = head.auth.substr(6);
    admitted = std::strcmp(SysDecodeBase64(credentials.data()), "admin:secret") == 0;
  }
  fuzz::Check((code == 401) == (is_protected && !admitted),
              "credentials asked for where the head does not call for it, or not asked for");
}

// With memory to spare every request is answered with a whole head whose
// status is one the server gives, and a body as long as its Content-Length.
void CheckResponse(const std::string& output, std::string_view request, bool exact_files) {
  fuzz::Check(output.find("\r\nConnection: close\r\n\r\n") != std::string::npos,
              "the response has no complete head");
  int major = -1, minor = -1, code = -1;
  fuzz::Check(std::sscanf(output.c_str(), "HTTP/%1d.%1d %3d ", &major, &minor, &code) == 3,
              "the response does not start with a status line");
  const int version = major * 10 + minor;
  // A request that said HTTP/0.9 is answered so; every other, understood or
  // not, with HTTP/1.0.
  fuzz::Check(version == 9 || version == 10, "status line version");
  fuzz::Check(
      code == 200 || code == 400 || code == 401 || code == 404 || code == 500 || code == 501,
      "a status code the server does not give");
  CheckAccess(code, request, !exact_files);

  const std::size_t head_end = output.find("\r\n\r\n") + 4;
  const std::string head = output.substr(0, head_end);
  const long body = static_cast<long>(output.size() - head_end);
  // A HEAD request gets the head alone, whatever answers it (an error page,
  // an active or include page); the method is the request's first word.
  const bool head_request = request.size() > 4 && strncasecmp(request.data(), "HEAD", 4) == 0 &&
                            (request[4] == ' ' || request[4] == '\t');
  fuzz::Check(!head_request || body == 0, "a HEAD answer carries a body");
  const std::size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string::npos) return;
  const long announced = std::strtol(head.c_str() + length_at + 18, nullptr, 10);
  const long expected = head_request ? 0 : announced;
  // The memory device holds a file shorter than it says; the built-in
  // files are exact.
  fuzz::Check(exact_files ? body == expected : body <= expected,
              "the body differs from its Content-Length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The wheel handler logs on the console.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzz::Fail("stdout");
  fuzz::InitHeap();
  RegisterAsStartUpDoes();
  fuzz::Check(SysRegisterCgi("cgi-bin/form.cgi", ShowForm) == 0, "cgi");
  AddMemoryPages();
  memory_root = static_cast<char*>(SysHeapAlloc(sizeof fuzz::memdev::kPrefix));
  fuzz::Check(memory_root != nullptr, "root");
  std::memcpy(memory_root, fuzz::memdev::kPrefix, sizeof fuzz::memdev::kPrefix);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control_bits = size > 0 ? data[0] : 0;
  const fuzz::Control control = fuzz::ReadControl(input);
  const bool from_memory = (control_bits & 0x40) != 0;
  const std::string_view request = input.Rest();
  std::string output;
  {
    const fuzz::HeapCheck heap;
    fuzz::MemoryStream stream(request, control.max_piece);
    http_root = from_memory ? memory_root : nullptr;
    fuzz::ApplyFaults(control);
    SysHttpProcessRequest(stream.file());
    SysHeapFailAfter(-1);
    http_root = nullptr;
    output = stream.output();
  }
  fuzz::Check(fuzz::memdev::OpenFiles() == 0, "a file was left open");
  if (control.fail_after < 0) CheckResponse(output, request, !from_memory);
  return 0;
}
