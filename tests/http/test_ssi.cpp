// Include pages: the scan window, the directive parser and the includes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/asp.h"
#include "http/cgi.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "http/ssi.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "tests/http/helper_memfs.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"
#include "torva/stream.h"

namespace {

// A CGI that shows what its request record holds.
int ShowRequestCgi(FILE* stream, HttpRequest* req) {
  std::fprintf(stream, "[cgi %s m%d v%d", req->url, req->method, req->version);
  for (int i = 0; i < SysHttpGetParameterCount(req); ++i) {
    const char* value = SysHttpGetParameterValue(req, i);
    std::fprintf(stream, " %s=%s", SysHttpGetParameterName(req, i), value ? value : "(null)");
  }
  std::fprintf(stream, " cookie=%s ua=%s]", req->cookie ? req->cookie : "-",
               req->user_agent ? req->user_agent : "-");
  return 0;
}

CgiEntry showRequestEntry{nullptr, "cgi-bin/show.cgi", ShowRequestCgi};

class SsiTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    memfs::Reset();
    for (MimeEntry& entry : mimeTypes) entry.handler = nullptr;
    ASSERT_EQ(SysRegisterSsi(), 0);
    saved_cgis_ = cgiFunctionList;
    cgiFunctionList = &showRequestEntry;  // a static entry: no heap block to leak
    memfs::Add("a.html", "<b>A</b>");
    memfs::Add("note.txt", "note");
  }
  void TearDown() override {
    cgiFunctionList = saved_cgis_;
    for (MimeEntry& entry : mimeTypes) entry.handler = nullptr;
    EXPECT_EQ(memfs::OpenFiles(), 0) << "an include left a file open";
    HeapTest::TearDown();
  }

  // Runs the page handler over the file `name`, as the file step would.
  std::string RunPage(const std::string& name, HttpRequest* req = nullptr) {
    MemStream stream;
    HttpRequest* own = req != nullptr ? nullptr : memfs::NewRequest(kMethodGet, name);
    FileRecord* file = memfs::Open(name);
    EXPECT_NE(file, kInvalidFile);
    SysHttpProcessSHTML(stream.file(), file, _filelength(file), memfs::kPrefix,
                        req != nullptr ? req : own);
    _close(file);
    if (own != nullptr) DestroyRequestInfo(own);
    return stream.output();
  }

  std::string RunText(const std::string& page) {
    memfs::Add("page.shtml", page);
    return RunPage("page.shtml");
  }

  CgiEntry* saved_cgis_ = nullptr;
};

std::string Filler(std::size_t size, unsigned seed = 3) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * seed + i / 7) % 26);
  return text;
}

TEST_F(SsiTest, PagesWithoutDirectivesAreUnchanged) {
  for (std::size_t size : {0u, 1u, 100u, 412u, 511u, 512u, 513u, 924u, 1024u, 1300u, 2049u}) {
    const std::string page = Filler(size) + (size > 10 ? "<!-- x -->" : "");
    EXPECT_EQ(RunText(page), page) << size;
  }
}

TEST_F(SsiTest, DirectivesAnywhereInTheWindow) {
  const std::string directive = "<!--#include virtual=\"/a.html\"-->";
  // At 300, in the last 100 bytes of the first window, across its end, and
  // in a later window.
  for (std::size_t offset : {0u, 300u, 430u, 470u, 500u, 509u, 511u, 1000u}) {
    const std::string before = Filler(offset);
    const std::string after = Filler(700, 5);
    EXPECT_EQ(RunText(before + directive + after), before + "<b>A</b>" + after) << offset;
  }
}

TEST_F(SsiTest, CommentEndingBeyondTheWindowIsCopiedAndScanningGoesOn) {
  const std::string far = "<!--#include virtual=\"/a.html\" " + Filler(600) + " -->";
  const std::string near = "<!--#include virtual=\"/a.html\"-->";
  EXPECT_EQ(RunText(far + "mid" + near + "end"), far + "mid<b>A</b>end");
  // No "-->" anywhere: the text after the comment is sent as it is.
  EXPECT_EQ(RunText("x<!--#include virtual=\"/a.html\" and more"),
            "x<!--#include virtual=\"/a.html\" and more");
}

TEST_F(SsiTest, DirectiveSyntaxAndErrorTexts) {
  const struct {
    const char* page;
    const char* output;
  } cases[] = {
      {"<!--#include virtual=\"/a.html\" -->", "<b>A</b>"},
      {"<!--\r\n\t #INCLUDE  FILE = \"MEM:note.txt\" -->", "note"},
      {"<!--#includevirtual=\"/a.html\"-->", "<b>A</b>"},
      {"<!--#include virtual=\"/a.html\" ignored words -->", "<b>A</b>"},
      {"<!--#include virtual=\"index.html\"-->", "400 Bead request\n"},
      {"<!--#include virtual=\"\"-->", "400 Bead request\n"},
      {"<!--#include virtual=/a.html-->", ""},
      {"<!--#include virtual=\"/none\"-->", "404 Not found: MEM:none/index.shtml\n"},
      {"<!--#include virtual=\"/none/\"-->", "404 Not found: MEM:none/index.shtml\n"},
      {"<!--#include file=\"note.txt\"-->", "404 Not found: note.txt\n"},
      {"<!--#include file=\"MEM:missing\"-->", "404 Not found: MEM:missing\n"},
      // Copied through unchanged: not a directive, or malformed before its value.
      {"<!-- plain comment -->", "<!-- plain comment -->"},
      {"<!--#echo var=\"x\"-->", "<!--#echo var=\"x\"-->"},
      {"<!--#include virtual=\"/a.html-->", "<!--#include virtual=\"/a.html-->"},
      {"<!--#include virtual-->", "<!--#include virtual-->"},
      {"<!--#include virtual \"/a.html\"-->", "<!--#include virtual \"/a.html\"-->"},
      {"<!--#include-->", "<!--#include-->"},
      {"<!--#exec file=\"x\"-->", "<!--#exec file=\"x\"-->"},
      {"<!---->", "<!---->"},
      {"<!-->", "<!-->"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunText(std::string("[") + c.page + "]"), std::string("[") + c.output + "]")
        << c.page;
  }
}

TEST_F(SsiTest, ExecCgiRunsWithARequestOfItsOwn) {
  memfs::Add("page.shtml",
             "<!--#exec cgi=\"/cgi-bin/show.cgi?state=1&x=a%2520b\"-->|"
             "<!--#include virtual=\"/CGI-BIN/show.cgi\"-->|"
             "<!--#exec cgi=\"/cgi-bin/wheel.cgi?state=1\"-->");
  HttpRequest* page = memfs::NewRequest(kMethodHead, "page.shtml", "p=9");
  page->version = 9;
  page->cookie = static_cast<char*>(SysHeapAlloc(4));
  std::strcpy(page->cookie, "c=1");
  const std::string output = RunPage("page.shtml", page);
  DestroyRequestInfo(page);
  const std::size_t first = output.find('|');
  const std::size_t second = output.find('|', first + 1);
  ASSERT_NE(second, std::string::npos) << output;
  // The query is decoded twice: once with the path, once as parameters.
  EXPECT_EQ(output.substr(0, first), "[cgi cgi-bin/show.cgi m1 v9 state=1 x=a b cookie=c=1 ua=-]");
  EXPECT_EQ(output.substr(first + 1, second - first - 1),
            "[cgi CGI-BIN/show.cgi m1 v9 cookie=c=1 ua=-]");
  EXPECT_EQ(output.substr(second + 1).rfind("HTTP/0.9 404 Not Found\r\n", 0), 0u)
      << "an unknown CGI puts the dispatcher's whole 404 response into the page";
}

TEST_F(SsiTest, IncludedActivePageIsProcessedUnlessIncludedAsAFile) {
  ASSERT_EQ(SysRegisterAsp(), 0);
  memfs::Add("v.asp", "<%sys_version%>");
  EXPECT_EQ(RunText("<!--#include virtual=\"/v.asp\"-->:<!--#include file=\"MEM:v.asp\"-->"),
            "4.2.1:<%sys_version%>");
}

// A chain of include pages d<first>.shtml .. d8.shtml, each wrapping the next
// in "(N" and "N)"; the last includes a CGI and an active page.
void AddChain(int first) {
  for (int level = first; level <= 8; ++level) {
    const std::string n = std::to_string(level);
    const std::string inner =
        level < 8 ? "<!--#include virtual=\"/d" + std::to_string(level + 1) + ".shtml\"-->"
                  : "<!--#exec cgi=\"/cgi-bin/show.cgi?d=8\"--><!--#include virtual=\"/v.asp\"-->";
    memfs::Add("d" + n + ".shtml", "(" + n + inner + n + ")");
  }
}

std::string Wrapped(int first, int last, const std::string& middle) {
  std::string out;
  // Appended a piece at a time: g++ 12 at -O3 warns wrongly about a
  // string built by operator+ here.
  for (int level = first; level <= last; ++level) {
    out += '(';
    out += std::to_string(level);
  }
  out += middle;
  for (int level = last; level >= first; --level) {
    out += std::to_string(level);
    out += ')';
  }
  return out;
}

constexpr char kTooDeep[] = "508 Include nesting too deep\n";

TEST_F(SsiTest, IncludePagesNestToTheBoundAndNoFurther) {
  ASSERT_EQ(SysRegisterAsp(), 0);
  memfs::Add("v.asp", "<%sys_version%>");
  AddChain(0);
  const std::string deepest = "[cgi cgi-bin/show.cgi m1 v10 d=8 cookie=- ua=-]4.2.1";
  // Eight pages deep, the top one included: served whole.
  EXPECT_EQ(RunPage("d1.shtml"), Wrapped(1, 8, deepest));
  // A ninth is replaced by the nesting line; the pages around it go on.
  EXPECT_EQ(RunPage("d0.shtml"), Wrapped(0, 7, kTooDeep));
  // The include call itself runs an include page with its nesting.
  MemStream stream;
  HttpRequest* req = memfs::NewRequest(kMethodGet, "x.shtml");
  char path[] = "/d2.shtml";
  SysSsiProcessVirtual(stream.file(), path, memfs::kPrefix, req);
  DestroyRequestInfo(req);
  EXPECT_EQ(stream.output(), Wrapped(2, 8, deepest));
}

TEST_F(SsiTest, PagesThatIncludeThemselvesEndAtTheBound) {
  memfs::Add("self.shtml", "A<!--#include virtual=\"/self.shtml\"-->B");
  const std::string self = std::string(8, 'A') + kTooDeep + std::string(8, 'B');
  EXPECT_EQ(RunPage("self.shtml"), self);
  // The bound is per page run: a second run starts from the top again.
  EXPECT_EQ(RunPage("self.shtml"), self);
  memfs::Add("ping.shtml", "(i<!--#include virtual=\"/pong.shtml\"-->i)");
  memfs::Add("pong.shtml", "(o<!--#include virtual=\"/ping.shtml\"-->o)");
  std::string open, close;
  for (int level = 0; level < 4; ++level) {
    open += "(i(o";
    close = "o)i)" + close;
  }
  EXPECT_EQ(RunPage("ping.shtml"), open + kTooDeep + close);
}

TEST_F(SsiTest, ReadsThatEndEarlyEndThePage) {
  const std::string bytes = Filler(700) + "<!--#include virtual=\"/a.html\"-->tail";
  memfs::Add("short.shtml", bytes, 5000);
  EXPECT_EQ(RunPage("short.shtml"), Filler(700) + "<b>A</b>tail");
  memfs::Add("unknown.shtml", bytes, -1);
  EXPECT_EQ(RunPage("unknown.shtml"), Filler(700) + "<b>A</b>tail");
  // Included files of unknown length are copied to their end as well.
  memfs::Add("unknown.txt", Filler(1100), -1);
  EXPECT_EQ(RunText("<!--#include file=\"MEM:unknown.txt\"-->"), Filler(1100));
}

// Every allocation of a page run, its includes and its nested pages fails in
// turn: whatever the run got is given back, and every file it opened closed.
TEST_F(SsiTest, OutOfMemoryReleasesEverything) {
  const std::string page =
      "<!--#exec cgi=\"/cgi-bin/show.cgi?a=1\"--><!--#include virtual=\"/a.html\"-->"
      "<!--#include file=\"MEM:note.txt\"--><!--#include virtual=\"/inner/\"-->";
  memfs::Add("page.shtml", page);
  // Nested pages down to the bound, where the last one is refused.
  memfs::Add("inner/index.shtml", "<!--#include virtual=\"/self.shtml\"-->");
  memfs::Add("self.shtml", "<!--#exec cgi=\"/cgi-bin/show.cgi\"--><!--#include virtual=\"/self.shtml\"-->");
  HttpRequest* req = memfs::NewRequest(kMethodGet, "page.shtml");
  req->user_agent = static_cast<char*>(SysHeapAlloc(3));
  std::strcpy(req->user_agent, "ua");
  FileRecord* file = memfs::Open("page.shtml");
  const std::size_t in_use = SysHeapInUse();
  auto run = [&](long successes) {
    MemStream stream;
    SysHeapFailAfter(successes);
    _seek(file, 0, kSeekSet);
    SysHttpProcessSHTML(stream.file(), file, static_cast<long>(page.size()), memfs::kPrefix, req);
    SysHeapFailAfter(-1);
    EXPECT_EQ(SysHeapInUse(), in_use) << "after " << successes << " allocations";
    EXPECT_EQ(memfs::OpenFiles(), 1) << "after " << successes << " allocations";
    return stream.output();
  };
  const std::string whole = run(-1);
  ASSERT_NE(whole.find(kTooDeep), std::string::npos) << whole;
  bool saw_error_text = false;
  long successes = 0;
  for (; successes < 1000; ++successes) {
    const std::string output = run(successes);
    if (output == whole) break;
    saw_error_text |= output.find("500 Internal error\n") != std::string::npos;
  }
  EXPECT_LT(successes, 1000) << "no run came through whole";
  EXPECT_GT(successes, 8) << "the nested levels' allocations were not all reached";
  EXPECT_TRUE(saw_error_text);
  _close(file);
  DestroyRequestInfo(req);
}

// A CGI that runs the page "fresh.shtml" on a stream of its own and copies
// what that run wrote: every level of the page is a stream of its own.
int FreshStreamCgi(FILE* stream, HttpRequest* req) {
  MemStream own;
  FileRecord* file = memfs::Open("fresh.shtml");
  SysHttpProcessSHTML(own.file(), file, _filelength(file), memfs::kPrefix, req);
  _close(file);
  std::fputs(own.output().c_str(), stream);
  return 0;
}

CgiEntry freshStreamEntry{nullptr, "cgi-bin/fresh.cgi", FreshStreamCgi};

// The depth is kept per stream in a slot for every stream that can be open.
// Page runs on more streams at once than that are refused as too deep, and
// every slot is free again once they have ended.
TEST_F(SsiTest, PageRunsOnMoreStreamsThanSlotsAreRefused) {
  cgiFunctionList = &freshStreamEntry;
  memfs::Add("fresh.shtml", "[<!--#exec cgi=\"/cgi-bin/fresh.cgi\"-->]");
  const int slots = kStreamSlots + 3;
  const std::string refused =
      std::string(slots, '[') + "508 Include nesting too deep\n" + std::string(slots, ']');
  EXPECT_EQ(RunPage("fresh.shtml"), refused);
  EXPECT_EQ(RunPage("fresh.shtml"), refused) << "a slot was not given back";
}

TEST(SsiWhitespace, SkipsBlanksUpToTheEnd) {
  const char text[] = " \t\r\nx  ";
  std::uint16_t position = 0;
  SysSsiSkipWhitespace(text, position, 7);
  EXPECT_EQ(position, 4);
  position = 5;
  SysSsiSkipWhitespace(text, position, 6);
  EXPECT_EQ(position, 6) << "stops at the end even on a blank";
}

}  // namespace
