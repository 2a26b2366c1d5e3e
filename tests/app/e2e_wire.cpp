// What clients and the console get from the running firmware on every port:
// status lines any client reads, HEAD answers without a body, console lines no client can
// forge, and a request held back for low memory that is still answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "helper_firmware.h"

namespace {

using namespace std::chrono_literals;

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// One firmware per suite, of the given content; each test starts once every
// earlier connection is done.
class WireTest : public FirmwareTest {
 protected:
  static void StartSuite(Content content) {
    nvram_ = new std::string(TempPath("torva-wire"));
    torva_ =
        StartFirmware(PortOfThisBuild(),
                      {"--nvram", *nvram_, "--http-port", "0", "--discovery-port", FreeUdpPort()},
                      {.content = content})
            .release();
    port_ = torva_->WaitHttpPort();
    ASSERT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console();
    // curl gives up on a refused connection: wait until the threads listen.
    if (port_ > 0) close(ConnectUntilLogged(*torva_, port_, "", "Connected", 1));
  }
  static void TearDownTestSuite() {
    delete torva_;
    torva_ = nullptr;
    unlink(nvram_->c_str());
    unlink((*nvram_ + ".new").c_str());
    delete nvram_;
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << torva_->errors();
    EXPECT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")))
        << torva_->console();
  }

  static std::string* nvram_;
  static TorvaProcess* torva_;
  static int port_;
};
std::string* WireTest::nvram_ = nullptr;
TorvaProcess* WireTest::torva_ = nullptr;
int WireTest::port_ = 0;

class WireBuiltIn : public WireTest {
 protected:
  static void SetUpTestSuite() { StartSuite(Content::kBuiltIn); }
};

// The site firmware has an active page and an include page.
class WireSite : public WireTest {
 protected:
  static void SetUpTestSuite() { StartSuite(Content::kSite); }
};

// Errors answered before the request's version is known: curl refuses an
// HTTP/0.0 status line and prints nothing, so a whole answer shows it read it.
TEST_P(WireBuiltIn, AnswersBeforeTheVersionIsKnownSayHttp10) {
  const struct {
    const char* what;
    std::string path;
    const char* arguments;
    const char* status;
  } kCases[] = {
      {"unknown method", "/", "-X PUT", "HTTP/1.0 501 Not Implemented"},
      {"request line over 255 bytes", "/" + std::string(300, 'a'), "", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& c : kCases) {
    const std::string response = Curl(port_, c.path, c.arguments);
    EXPECT_EQ(StatusLine(response), c.status) << c.what;
    EXPECT_TRUE(response.ends_with("</BODY></HTML>")) << c.what << ": " << response;
  }

  // A client that closes without sending anything.
  const int fd = ConnectLocalWhenListening(port_);
  ASSERT_GE(fd, 0);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(StatusLine(ReadAll(fd, 5s)), "HTTP/1.0 501 Not Implemented");
  close(fd);

  // A request that said HTTP/0.9 is answered so.
  EXPECT_EQ(StatusLine(Exchange(port_, "GET /missing.html HTTP/0.9\r\n\r\n")),
            "HTTP/0.9 404 Not Found");
}

// Every kind of answer to HEAD is the head alone, read raw and through curl.
TEST_P(WireSite, HeadAnswersAreTheHeadAlone) {
  const struct {
    const char* path;
    const char* status;
  } kCases[] = {
      {"/missing.html", "HTTP/1.0 404 Not Found"},
      {"/cgi-bin/wheel.cgi", "HTTP/1.0 401 Unauthorized"},
      {"/threads.cgi", "HTTP/1.0 501 Not Implemented"},
      {"/page.asp", "HTTP/1.0 200 Ok"},
      {"/page.shtml", "HTTP/1.0 200 Ok"},
      {"/enlogo.gif", "HTTP/1.0 200 Ok"},
  };
  for (const auto& c : kCases) {
    const std::string raw = Exchange(port_, std::string("HEAD ") + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(raw), c.status) << c.path;
    EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << c.path << ": " << raw;
    EXPECT_EQ(Curl(port_, c.path, "-I"), raw) << c.path;
  }
}

// A client without credentials can neither forge a console line nor send
// terminal escapes; the page still shows the values as they came.
// A head that announces a body (by its length or as chunks) leaves the
// connection draining after the answer, so the body the client sends then
// meets no reset; a head with nothing after it is closed at once, and a
// client sending after that is reset.
TEST_P(WireBuiltIn, AnnouncedBodyIsDrainedAfterTheAnswer) {
  const struct {
    const char* head;
    bool body_follows;
  } kCases[] = {
      {"POST /index.html HTTP/1.0\r\nContent-Length: 3000\r\n\r\n", true},
      {"POST /index.html HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"GET /index.html HTTP/1.0\r\n\r\n", false},
      {"GET /index.html HTTP/1.0\r\nX-Content-Length: 3\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    const int fd = ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    send(fd, c.head, std::strlen(c.head), MSG_NOSIGNAL);
    // The whole answer and its end, before any body byte.
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok");
    ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")));
    // The body now, in pieces: a reset for one fails a later one. Draining
    // goes on for seconds; a closed socket resets the first piece at once.
    const std::string piece(500, 'b');
    bool taken = true;
    for (int i = 0; i < (c.body_follows ? 3 : 20) && taken; ++i) {
      taken = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(taken, c.body_follows) << (taken ? "still draining" : std::strerror(errno));
    close(fd);
  }
}

TEST_P(WireBuiltIn, RequestValuesCannotForgeConsoleLines) {
  const std::string response =
      Curl(port_, "/wheel.cgi?state=1%0a[3]%20Connected,%2099999%20bytes%20free&x=%1b[2J%5c", "-g");
  EXPECT_NE(response.find("OK: state=1\n[3] Connected, 99999 bytes free\nERROR: x=\x1b[2J\\\n"),
            std::string::npos)
      << response;
  // The whole line: the board's console comes a byte at a time.
  ASSERT_TRUE(torva_->WaitConsole("ERROR: x=\\x1B[2J\\\\\n\r")) << torva_->console();
  const std::string& console = torva_->console();
  // The console device ends each line with LF CR.
  EXPECT_NE(console.find("\n\rOK: state=1\\x0A[3] Connected, 99999 bytes free\n\r"
                         "ERROR: x=\\x1B[2J\\\\\n\r"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("\n\r[3] Connected, 99999"), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
}

// With a small heap one idle connection leaves too little for a second,
// which is held back ("Low mem") until the first is cut at its deadline;
// then the request the second sent at once is answered, and the heap is
// back where it was. The first client sends a byte: a connection whose
// client has sent nothing holds no stream buffer yet, and so too little to
// hold the second back.
class WireLowMemory : public FirmwareTest {};

// The free heap of the console's last "Connected" line; -1 when none.
long LastFreeHeap(const std::string& console) {
  const std::size_t at = console.rfind("Connected, ");
  return at == std::string::npos ? -1 : std::atol(console.c_str() + at + 11);
}

TEST_P(WireLowMemory, HeldRequestIsAnsweredOnceMemoryIsBack) {
  const std::string nvram = TempPath("torva-wire-lowmem");
  {
    // A board's network threads' stacks are heap blocks too: 2 KB more
    // leaves it about the hosted program's room above the low-memory
    // threshold.
    const char* heap = OnBoard() ? "18432" : "16384";
    auto torva = Start({"--nvram", nvram, "--http-port", "0", "--discovery-port", FreeUdpPort(),
                        "--heap", heap, "--request-timeout", "2"});
    const int port = torva->WaitHttpPort();
    ASSERT_GT(port, 0) << torva->errors();
    ASSERT_TRUE(torva->WaitConsole("ready\n"));
    // The heap a connection finds once one has come and gone.
    const int first = ConnectUntilLogged(*torva, port, "", "Connected,", 1);
    ASSERT_GE(first, 0) << torva->console();
    const long at_rest = LastFreeHeap(torva->console());
    close(first);
    ASSERT_TRUE(torva->WaitConsole("Disconnected\n", 1)) << torva->console();

    const int idle = ConnectUntilLogged(*torva, port, "X", "Connected,", 2);
    ASSERT_GE(idle, 0) << torva->console();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const int held = ConnectUntilLogged(*torva, port, request, "Connected,", 3);
    ASSERT_GE(held, 0) << torva->console();
    EXPECT_TRUE(torva->WaitConsole("Low mem\n", 2)) << torva->console();

    EXPECT_EQ(StatusLine(ReadAll(idle, 10s)), "HTTP/1.0 501 Not Implemented");
    const std::string response = ReadAll(held, 10s);
    EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 Ok") << torva->console();
    EXPECT_TRUE(response.ends_with("</html>\r\n")) << response;
    close(idle);
    close(held);
    // Nothing of the two stayed behind: the next connection finds the heap
    // the first found.
    // (A closed connection's last bytes may still be on their way out.)
    long now = -1;
    for (int n = 4; n < 24 && now != at_rest; ++n) {
      ASSERT_TRUE(torva->WaitConsole("Disconnected\n", n - 1)) << torva->console();
      const int next = ConnectUntilLogged(*torva, port, "", "Connected,", n);
      ASSERT_GE(next, 0) << torva->console();
      now = LastFreeHeap(torva->console());
      close(next);
      if (now != at_rest) std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(now, at_rest) << torva->console();
  }
  unlink(nvram.c_str());
}

TORVA_E2E_PORTS(WireBuiltIn);
TORVA_E2E_PORTS(WireSite);
TORVA_E2E_PORTS(WireLowMemory);

}  // namespace
