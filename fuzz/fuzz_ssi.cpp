// The include processor over a page on the memory device, with the
// application's CGIs registered and files to include, the page itself among
// them (so a page can include itself).
//
// Input: a control byte (see fuzz_support.h), a byte choosing what the
// device reports as the page's length (0 the size, 1 more than it holds,
// 2 half, 3 unknown), then the page. Every file must be closed afterwards;
// with memory to spare, a page without "#include" or "#exec" anywhere (in
// any letter case) must come out exactly as its bytes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/form.h"
#include "app/wheel.h"
#include "fs/uromfs.h"
#include "fuzz/fuzz_support.h"
#include "http/asp.h"
#include "http/cgi.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "http/ssi.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

bool HasDirectiveWord(std::string page) {
  std::transform(page.begin(), page.end(), page.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return page.find("#include") != std::string::npos || page.find("#exec") != std::string::npos;
}

char* Copy(const char* text) {
  auto* copy = static_cast<char*>(SysHeapAlloc(std::strlen(text) + 1));
  fuzz::Check(copy != nullptr, "heap");
  std::strcpy(copy, text);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzz::Fail("stdout");
  fuzz::InitHeap();
  fuzz::memdev::Register();
  fuzz::Check(SysRegisterDevice(&devUrom, 0, 0) == 0, "register UROM");
  fuzz::Check(SysRegisterCgi("wheel.cgi", WheelCgi) == 0, "cgi");
  fuzz::Check(SysRegisterCgi("form.cgi", ShowForm) == 0, "cgi");
  fuzz::Check(SysRegisterCgi("cgi-bin/form.cgi", ShowForm) == 0, "cgi");
  fuzz::Check(SysRegisterCgi("cgi-bin/wheel.cgi", WheelCgi) == 0, "cgi");
  fuzz::Check(SysRegisterSsi() == 0, "ssi");
  fuzz::Check(SysRegisterAsp() == 0, "asp");
  asp_callback = ASPCallback;
  fuzz::memdev::Add("a.txt", "plain text\n");
  fuzz::memdev::Add("b.asp", "<%sys_version%><%usr_time%>");
  fuzz::memdev::Add("dir/index.html", "dir index\n");
  fuzz::memdev::Add("dir/index.shtml", "<!--#include virtual=\"/a.txt\"-->");
  fuzz::memdev::Add("other.shtml", "[<!--#include virtual=\"/page.shtml\"-->]");
  fuzz::memdev::Add("short.txt", "ends early", 4096);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const fuzz::Control control = fuzz::ReadControl(input);
  const fuzz::memdev::Page page = fuzz::memdev::AddPage(input, "page.shtml");

  std::string output;
  {
    const fuzz::HeapCheck heap;
    auto* req = static_cast<HttpRequest*>(SysHeapAllocClear(sizeof(HttpRequest)));
    fuzz::Check(req != nullptr, "heap");
    req->method = kMethodGet;
    req->version = 10;
    req->url = Copy("page.shtml");
    req->cookie = Copy("id=1");
    req->user_agent = Copy("fuzz");
    fuzz::memdev::LimitOpens(-1);
    FileRecord* file = _open("MEM:page.shtml", kOpenMode);
    fuzz::Check(file != kInvalidFile, "open");
    fuzz::memdev::LimitOpens(500);
    fuzz::MemoryStream stream({});
    fuzz::ApplyFaults(control);
    SysHttpProcessSHTML(stream.file(), file, _filelength(file), fuzz::memdev::kPrefix, req);
    SysHeapFailAfter(-1);
    _close(file);
    fuzz::memdev::LimitOpens(-1);
    DestroyRequestInfo(req);
    output = stream.output();
  }
  fuzz::Check(fuzz::memdev::OpenFiles() == 0, "an included file was left open");
  if (control.fail_after < 0 && !HasDirectiveWord(page.bytes)) {
    fuzz::Check(output == page.Covered(),
                "a page without directives was changed");
  }
  return 0;
}
