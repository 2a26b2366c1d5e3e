/*
 * Checks how CGI handlers are registered by name and how a request is dispatched to one of them.
 * The sample handlers write to the response stream and leave their name in a shared string, so a
 * test can see both the output and who ran. A test registers its handlers, calls Registered() to
 * take the leak baseline, and then compares the whole response text that Request returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/cgi.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

// Cleared before each test; still empty after a request, it shows that no handler ran.
std::string last_called;

// It writes no head, and the tests expect exactly "first" back: after a result of 0 the dispatcher
// adds nothing of its own.
int First(FILE* stream, HttpRequest*) {
  last_called = "first";
  std::fputs("first", stream);
  return 0;
}

int Second(FILE* stream, HttpRequest*) {
  last_called = "second";
  std::fputs("second", stream);
  return 0;
}

// Writes a page and then reports failure.
int Failing(FILE* stream, HttpRequest* req) {
  last_called = "failing";
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, "text/html", -1);
  std::fputs("<p>partial</p>", stream);
  // A result other than 0 makes the dispatcher send a 500 response after whatever was already
  // written.
  return 1;
}

// Registered entries are never released, so each test starts from an empty
// list on a fresh heap and takes the leak baseline after registering.
class CgiTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    cgiFunctionList = nullptr;
    last_called.clear();
  }
  // Call this after the last successful registration; entries added later would count as leaks.
  void Registered() { baseline_ = SysHeapInUse(); }

  std::string Request(int method, const char* path) {
    MemStream stream;
    // The request takes a writable char pointer, so the path is copied into a string that outlives
    // the call.
    std::string url = path;
    HttpRequest req{};
    req.method = method;
    req.version = 10;
    req.url = url.data();
    SysCgiProcessRequest(stream.file(), &req);
    return stream.output();
  }
};

// What follows the status line in these responses, up to and including the blank line. There is no
// Content-Length, as the length is passed as unknown.
constexpr char kHead[] = "Server: TORVA 4.2.1\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

TEST_F(CgiTest, ListRunsFromNewestToOldestAndAcceptsAnyName) {
  ASSERT_EQ(SysRegisterCgi("a.cgi", &First), 0);
  ASSERT_EQ(SysRegisterCgi("", &Second), 0);
  // A repeated name is accepted and does not replace the older entry; both stay in the list.
  ASSERT_EQ(SysRegisterCgi("a.cgi", &Second), 0);
  Registered();
  ASSERT_NE(cgiFunctionList, nullptr);
  EXPECT_EQ(cgiFunctionList->handler, &Second);
  EXPECT_STREQ(cgiFunctionList->next->name, "");
  EXPECT_EQ(cgiFunctionList->next->next->handler, &First);
  EXPECT_EQ(cgiFunctionList->next->next->next, nullptr);
}

TEST_F(CgiTest, LaterRegistrationOfANameWins) {
  ASSERT_EQ(SysRegisterCgi("wheel.cgi", &First), 0);
  ASSERT_EQ(SysRegisterCgi("wheel.cgi", &Second), 0);
  Registered();
  EXPECT_EQ(Request(kMethodGet, "wheel.cgi"), "second");
}

TEST_F(CgiTest, NamesCompareIgnoringCaseOverTheWholePath) {
  static const char kName[] = "wheel.cgi";  // referenced, not copied
  ASSERT_EQ(SysRegisterCgi(kName, &First), 0);
  Registered();
  for (const char* path : {"wheel.cgi", "Wheel.cgi", "WHEEL.CGI"}) {
    last_called.clear();
    EXPECT_EQ(Request(kMethodPost, path), "first") << path;
  }
  // This compares addresses, not text: the entry keeps the caller's pointer, so a name must live
  // as long as the list.
  EXPECT_EQ(cgiFunctionList->name, kName);
  // A leading directory, a missing character, an extra character and an empty path each prevent a
  // match.
  for (const char* path : {"cgi-bin/wheel.cgi", "wheel.cg", "wheel.cgi2", ""}) {
    EXPECT_EQ(Request(kMethodGet, path),
              "HTTP/1.0 404 Not Found\r\n" + std::string(kHead) +
                  "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY>404 Not "
                  "Found</BODY></HTML>")
        << path;
  }
  EXPECT_EQ(last_called, "first");
}

TEST_F(CgiTest, OnlyGetAndPostRunACgi) {
  // The name is registered, so the 501 answers below come from the method and not from an unknown
  // path.
  ASSERT_EQ(SysRegisterCgi("threads.cgi", &First), 0);
  Registered();
  // A HEAD answer is the head alone.
  EXPECT_EQ(Request(kMethodHead, "threads.cgi"),
            "HTTP/1.0 501 Not Implemented\r\n" + std::string(kHead));
  for (int method : {0, 7}) {
    EXPECT_EQ(Request(method, "threads.cgi"),
              "HTTP/1.0 501 Not Implemented\r\n" + std::string(kHead) +
                  "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD><BODY>501 Not "
                  "Implemented</BODY></HTML>")
        << method;
  }
  EXPECT_EQ(last_called, "");
}

TEST_F(CgiTest, FailureAppendsAFullErrorResponseToTheOutput) {
  ASSERT_EQ(SysRegisterCgi("fail.cgi", &Failing), 0);
  Registered();
  // The 200 head is already in the stream when the handler fails and cannot be taken back, so the
  // 500 response follows the partial page as plain text.
  EXPECT_EQ(Request(kMethodGet, "fail.cgi"),
            "HTTP/1.0 200 Ok\r\n" + std::string(kHead) + "<p>partial</p>" +
                "HTTP/1.0 500 Internal Error\r\n" + kHead +
                "<HTML><HEAD><TITLE>500 Internal Error</TITLE></HEAD><BODY>500 Internal "
                "Error</BODY></HTML>");
}

TEST_F(CgiTest, RegistrationOutOfMemoryRegistersNothing) {
  ASSERT_EQ(SysRegisterCgi("a.cgi", &First), 0);
  CgiEntry* const head = cgiFunctionList;
  // Taken before the failing call, so a block which that call left behind would count as a leak.
  Registered();
  SysHeapFailAfter(0);
  EXPECT_EQ(SysRegisterCgi("b.cgi", &Second), -1);
  EXPECT_EQ(cgiFunctionList, head);
}

}  // namespace
