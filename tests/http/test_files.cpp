// The file step and the content type table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/uromfs.h"
#include "http/httpd.h"
#include "http/httpd_internal.h"
#include "support/built_in.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "tests/http/helper_memfs.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

struct Response {
  std::string head;  // up to and including the blank line
  std::string body;
};

// Cuts at the first blank line, so a body may itself contain one. Text without a blank line is
// returned whole as the head, with an empty body.
Response Split(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return {text, {}};
  return {text.substr(0, end + 4), text.substr(end + 4)};
}

// The type table is global and outlives a test; a handler left in it would take over pages of
// later tests.
void ClearHandlers() {
  for (MimeEntry& entry : mimeTypes) entry.handler = nullptr;
}

// Runs the file step against an in-memory device that logs the names opened and the sizes read.
// Urls in the tests are relative to the registered root, and each test must leave every file
// closed.
class FileStepTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    memfs::Reset();
    ClearHandlers();
    SysRegisterHttpRoot(memfs::kPrefix);
  }
  void TearDown() override {
    SysRegisterHttpRoot(nullptr);
    ClearHandlers();
    EXPECT_EQ(memfs::OpenFiles(), 0) << "the file step left a file open";
    HeapTest::TearDown();
  }

  // `successes` >= 0 lets only that many allocations of the step succeed.
  Response Serve(int method, const std::string& url, long successes = -1) {
    MemStream stream;
    HttpRequest* req = memfs::NewRequest(method, url);
    // The limit starts only after the request is built and ends before it is destroyed, so the
    // count covers the allocations of the file step alone.
    SysHeapFailAfter(successes);
    HttpServeFile(stream.file(), req);
    SysHeapFailAfter(-1);
    DestroyRequestInfo(req);
    return Split(stream.output());
  }
};

// The extension runs from the last dot of the last path part. "v1.2.gif" gives ".gif", while the
// dot in "a.gif/b" belongs to a directory and does not count. A missing or unknown extension falls
// back to text/plain, but an empty or null name is taken as an HTML page.
TEST(MimeTable, TypesByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"photo.JPG", "image/jpeg"},    {"page.htm", "text/html"},
      {"a/b/page.html", "text/html"}, {"x.shtml", "text/html"},
      {"archive.tar", "text/plain"},  {"", "text/html"},
      {nullptr, "text/html"},         {"gif", "text/plain"},
      {".gif", "image/gif"},          {"app.js", "application/x-javascript"},
      {"dir/", "text/plain"},         {"s.CSS", "text/css"},
      {"v1.2.gif", "image/gif"},      {"a.gif/b", "text/plain"},
      {"a.gif.", "text/plain"},       {"x.tar.gz", "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(SysGetMimeType(c.name), c.type) << (c.name ? c.name : "(null)");
  }
}

void HandlerA(FILE*, FileRecord*, long, const char*, HttpRequest*) {}
void HandlerB(FILE*, FileRecord*, long, const char*, HttpRequest*) {}

TEST(MimeTable, HandlersAreSetByExtensionIgnoringCase) {
  ClearHandlers();
  EXPECT_EQ(SysSetMimeHandler(".HTML", HandlerA), 0);
  // Relies on the .html row being at index 1 of the table.
  EXPECT_EQ(mimeTypes[1].handler, HandlerA);
  EXPECT_EQ(SysGetMimeHandler("UROM:index.html"), HandlerA);
  EXPECT_EQ(SysGetMimeHandler(""), HandlerA) << "an empty name takes the .html row";
  EXPECT_EQ(SysGetMimeHandler("UROM:index.shtml"), nullptr);
  EXPECT_EQ(SysGetMimeHandler("notes"), nullptr) << "no extension takes the .txt row";

  EXPECT_EQ(SysSetMimeHandler(".txt", HandlerB), 0);
  // The .txt row is also the fallback row, so its handler receives names without an extension too.
  EXPECT_EQ(SysGetMimeHandler("notes"), HandlerB);

  // Refused are an extension without its dot, one that has no row, and null.
  for (const char* refused : {"html", ".jpeg", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(SysSetMimeHandler(refused, HandlerB), 1);
  }
  EXPECT_EQ(mimeTypes[1].handler, HandlerA) << "a refused extension changes nothing";
  EXPECT_EQ(SysSetMimeHandler(".html", nullptr), 0);
  EXPECT_EQ(SysGetMimeHandler("index.html"), nullptr);
  ClearHandlers();
}

// A file the path names is sent with its own extension's type; an index
// file that answers for a directory path with the index file's.
TEST_F(FileStepTest, CandidatesAndTheirTypes) {
  // The path itself is tried first, then index.html and index.shtml below it, and the first that
  // opens is sent. A slash is put in only where it is needed: "dir" and "dir/" both lead to
  // "dir/index.html", and the empty path to "index.html". The 404 comes only after all three have
  // failed.
  const struct {
    std::string url;
    std::vector<std::string> tried;
    std::string status;
    std::string type;  // empty for an error
    std::string body;
  } cases[] = {
      {"", {"", "index.html"}, "200 Ok", "text/html", "<p>start</p>"},
      {"missing.html",
       {"missing.html", "missing.html/index.html", "missing.html/index.shtml"},
       "404 Not Found",
       "",
       ""},
      {"dir/", {"dir/", "dir/index.html"}, "200 Ok", "text/html", "<p>dir</p>"},
      {"dir", {"dir", "dir/index.html"}, "200 Ok", "text/html", "<p>dir</p>"},
      {"sub", {"sub", "sub/index.html", "sub/index.shtml"}, "200 Ok", "text/html", "<p>sub</p>"},
      {"notes", {"notes"}, "200 Ok", "text/plain", "plain"},
      {"logo.GIF", {"logo.GIF"}, "200 Ok", "image/gif", "GIF8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("url " + c.url);
    // Starts the log of opened names afresh, so each row sees only its own attempts.
    memfs::Reset();
    memfs::Add("index.html", "<p>start</p>");
    memfs::Add("dir/index.html", "<p>dir</p>");
    memfs::Add("sub/index.shtml", "<p>sub</p>");
    memfs::Add("notes", "plain");
    memfs::Add("logo.GIF", "GIF8");
    const Response response = Serve(kMethodGet, c.url);
    EXPECT_EQ(memfs::OpenedNames(), c.tried);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the head begins with the status line.
    EXPECT_EQ(response.head.rfind("HTTP/1.0 " + c.status + "\r\n", 0), 0u) << response.head;
    if (!c.type.empty()) {
      EXPECT_NE(response.head.find("Content-Type: " + c.type + "\r\n"), std::string::npos);
      EXPECT_NE(response.head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
                std::string::npos);
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(FileStepTest, PlainHeadIsExact) {
  memfs::Add("a.txt", "hello");
  MemStream stream;
  HttpRequest* req = memfs::NewRequest(kMethodGet, "a.txt");
  HttpServeFile(stream.file(), req);
  DestroyRequestInfo(req);
  EXPECT_EQ(stream.output(),
            "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST_F(FileStepTest, SendsInPiecesOf512) {
  std::string image(1490, '\0');
  // The pattern runs through all byte values, zero included, so a body handled as a C string would
  // be cut short.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  memfs::Add("entail.gif", image);
  const Response response = Serve(kMethodGet, "entail.gif");
  EXPECT_NE(response.head.find("Content-Type: image/gif\r\nContent-Length: 1490\r\n"),
            std::string::npos);
  EXPECT_EQ(response.body, image);
  // 1490 is 512 + 512 + 466: the last read asks only for what is left, and no further read looks
  // for the end.
  EXPECT_EQ(memfs::ReadRequests(), (std::vector<int>{512, 512, 466}));
}

// Zero is a known length, so it is announced, unlike the length -1 used for an unknown one.
TEST_F(FileStepTest, EmptyFileIsNotRead) {
  memfs::Add("empty.txt", "");
  const Response response = Serve(kMethodGet, "empty.txt");
  EXPECT_NE(response.head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(memfs::ReadRequests().empty());
}

// The length announced is that of the body a GET would receive, yet the file is not read.
TEST_F(FileStepTest, HeadSendsTheHeadOnly) {
  memfs::Add("logo.gif", std::string(700, 'g'));
  const Response response = Serve(kMethodHead, "logo.gif");
  EXPECT_NE(response.head.find("Content-Length: 700\r\n"), std::string::npos);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(memfs::ReadRequests().empty());
}

TEST_F(FileStepTest, ActivePageWithoutHandlerIsSentUnchanged) {
  memfs::Add("vars.asp", "v=<%sys_version%>");
  const Response response = Serve(kMethodGet, "vars.asp");
  // 17 is the length of the raw text, marker included: without a handler nothing is expanded.
  EXPECT_NE(response.head.find("Content-Type: text/html\r\nContent-Length: 17\r\n"),
            std::string::npos);
  EXPECT_EQ(response.body, "v=<%sys_version%>");
}

struct HandlerCall {
  int calls = 0;
  long length = 0;
  std::string root;
  HttpRequest* req = nullptr;
};
// A handler is a plain function pointer with no argument for test data, so it reports through this
// global.
HandlerCall handler_call;

void RecordingHandler(FILE* stream, FileRecord* file, long length, const char* root,
                      HttpRequest* req) {
  ++handler_call.calls;
  handler_call.length = length;
  handler_call.root = root != nullptr ? root : "(null)";
  handler_call.req = req;
  // One byte more than is read, and zeroed, so the text is terminated even after a short read.
  char first[4] = {};
  _read(file, first, 3);  // the handle is open at the start of the file
  std::fprintf(stream, "[%s]", first);
}

// The handler learns the file's length, 6, but the head leaves it out, because the handler's
// output can differ: here "[abc]" has 5 bytes.
TEST_F(FileStepTest, HandlerGetsTheOpenFileAfterAHeadWithoutLength) {
  memfs::Add("page.shtml", "abcdef");
  SysSetMimeHandler(".shtml", RecordingHandler);
  for (int method : {kMethodGet, kMethodHead}) {
    // Without this reset the call made for GET would still be counted in the HEAD round.
    handler_call = {};
    MemStream stream;
    // Built here and not through Serve, because the pointer is compared with the one the handler
    // received and must stay valid until then.
    HttpRequest* req = memfs::NewRequest(method, "page.shtml");
    HttpServeFile(stream.file(), req);
    const Response response = Split(stream.output());
    EXPECT_EQ(response.head,
              "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
              "Connection: close\r\n\r\n");
    if (method == kMethodHead) {
      EXPECT_EQ(handler_call.calls, 0) << "HEAD does not run the handler";
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(handler_call.calls, 1);
      EXPECT_EQ(handler_call.length, 6);
      EXPECT_EQ(handler_call.root, memfs::kPrefix);
      EXPECT_EQ(handler_call.req, req);
      EXPECT_EQ(response.body, "[abc]");
    }
    DestroyRequestInfo(req);
  }
}

// The handler is chosen by the name that opened, "sub/index.shtml". The url "sub/" has no
// extension and would lead to the .txt row, which has no handler here.
TEST_F(FileStepTest, HandlerOfTheIndexFileThatOpened) {
  memfs::Add("sub/index.shtml", "xyz");
  SysSetMimeHandler(".shtml", RecordingHandler);
  handler_call = {};
  const Response response = Serve(kMethodGet, "sub/");
  EXPECT_EQ(handler_call.calls, 1);
  EXPECT_NE(response.head.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(response.body, "[xyz]");
}

TEST_F(FileStepTest, UnknownLengthIsSentWithoutContentLengthInBoundedReads) {
  // The third argument is the length the device reports; -1 means it is not known. The step then
  // reads until the data ends, and the closing connection marks the end of the body for the
  // client.
  memfs::Add("stream.txt", std::string(1300, 's'), -1);
  const Response response = Serve(kMethodGet, "stream.txt");
  EXPECT_EQ(response.head.find("Content-Length"), std::string::npos) << response.head;
  EXPECT_EQ(response.body, std::string(1300, 's'));
  for (int size : memfs::ReadRequests()) EXPECT_LE(size, 512);
}

// The device reports 5000 bytes but holds 600. The loop has to stop when a read brings nothing
// more, or it would wait forever for the other 4400. The head is already out by then, so its
// length stays as announced.
TEST_F(FileStepTest, FileEndingBeforeItsLengthEndsTheBody) {
  memfs::Add("short.txt", std::string(600, 'q'), 5000);
  const Response response = Serve(kMethodGet, "short.txt");
  EXPECT_NE(response.head.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_EQ(response.body, std::string(600, 'q'));
}

TEST_F(FileStepTest, OutOfMemory) {
  memfs::Add("dir/index.html", "body");
  // Allocations in order: the name "MEM:dir"; for the index candidate its
  // work block and its name; the device's two open records; the transfer
  // block.
  for (long successes : {0, 1, 2}) {
    EXPECT_EQ(Serve(kMethodGet, "dir", successes).head.rfind("HTTP/1.0 500 Internal Error\r\n", 0),
              0u)
        << successes;
  }
  // Five allocations cover the names, the work block and the open records; the sixth, the transfer
  // block, fails. The 200 head has already gone out, so the response ends without a body.
  const Response no_buffer = Serve(kMethodGet, "dir", 5);
  EXPECT_EQ(no_buffer.head.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u);
  EXPECT_NE(no_buffer.head.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(no_buffer.body, "");
}

// Over the built-in file store.
class BuiltInFileTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    ClearHandlers();
    // The registration can outlast a test, so the device is added only when the lookup does not
    // find it.
    if (SysDeviceLookup("UROM") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devUrom, 0, 0), 0);
    }
  }
};

// The body goes to the stream from the table itself: with no room for
// anything but the name and the open file's two records it arrives whole.
TEST_F(BuiltInFileTest, BodyNeedsNoTransferBlock) {
  for (const BuiltInEntry& entry : kBuiltInFiles) {
    // The root needs a second candidate name and its work block, which is more than the three
    // allocations allowed below.
    if (std::string(entry.target) == "/") continue;
    MemStream stream;
    // Skips the leading slash, which urls have already lost when they reach the file step.
    HttpRequest* req = memfs::NewRequest(kMethodGet, entry.target + 1);
    // A transfer block would be the fourth allocation and fail, leaving the body empty.
    SysHeapFailAfter(3);
    HttpServeFile(stream.file(), req);
    SysHeapFailAfter(-1);
    DestroyRequestInfo(req);
    EXPECT_EQ(stream.output(), BuiltInAnswer(entry)) << entry.target;
  }
}

}  // namespace
