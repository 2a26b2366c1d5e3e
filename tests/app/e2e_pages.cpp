// The application's pages served by the running firmware, through curl, on
// every port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>

#include "helper_firmware.h"
#include "support/built_in.h"

namespace {

class PagesTest : public FirmwareTest {
 protected:
  static void SetUpTestSuite() {
    nvram_ = new std::string(TempPath("torva-pages"));
    torva_ = StartFirmware(PortOfThisBuild(), {"--nvram", *nvram_, "--http-port", "0",
                                               "--discovery-port", FreeUdpPort()})
                 .release();
    port_ = torva_->WaitHttpPort();
    ready_ = torva_->WaitConsole("ready\n");
    // Curl gives up on a refused connection: wait until the threads listen.
    const int probe = ConnectLocalWhenListening(port_);
    if (probe >= 0) close(probe);
  }
  static void TearDownTestSuite() {
    delete torva_;
    unlink(nvram_->c_str());
    unlink((*nvram_ + ".new").c_str());
    delete nvram_;
  }
  // Each test starts once every earlier connection is done, so all four
  // service threads wait for a client again.
  void SetUp() override {
    ASSERT_GT(port_, 0) << torva_->errors();
    ASSERT_TRUE(ready_) << torva_->console() << torva_->errors();
    ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")))
        << torva_->console();
  }

  // The `::` is needed: inside the class this member hides the two-argument function of the same
  // name.
  static std::string Curl(const std::string& target) { return ::Curl(port_, target); }

  static std::string* nvram_;
  static TorvaProcess* torva_;
  static int port_;
  static bool ready_;
};
std::string* PagesTest::nvram_ = nullptr;
TorvaProcess* PagesTest::torva_ = nullptr;
int PagesTest::port_ = 0;
bool PagesTest::ready_ = false;

// Head of the generated pages. It has no Content-Length, unlike that of the built-in files, so the
// end of the connection marks the end of the page.
constexpr char kHtmlHead[] =
    "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\nConnection: "
    "close\r\n\r\n";

TEST_P(PagesTest, BuiltInFilesArriveByteForByte) {
  for (const BuiltInEntry& file : kBuiltInFiles) {
    SCOPED_TRACE(file.target);
    ASSERT_FALSE(BuiltInFile(file.file).empty());
    EXPECT_EQ(Curl(file.target), BuiltInAnswer(file));
  }
  // Names are matched exactly.
  for (const char* target : {"/INDEX.HTML", "/Enlogo.gif"}) {
    const std::string response = Curl(target);
    EXPECT_EQ(response.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << target << response;
  }
}

TEST_P(PagesTest, ThreadsPageListsEveryThread) {
  const std::string page = Curl("/threads.cgi");
  ASSERT_EQ(page.rfind(kHtmlHead, 0), 0u) << page;
  EXPECT_EQ(CountOf(page, "<TD>httpd0</TD><TD>64</TD>"), 4) << page;
  EXPECT_EQ(CountOf(page, "<TD>main</TD><TD>254</TD>"), 1) << page;
  EXPECT_EQ(CountOf(page, "<TD>idle</TD><TD>254</TD>"), 1) << page;
  // Only the thread building the page runs, and it is a service thread.
  EXPECT_EQ(CountOf(page, "RUN</FONT>"), 1);
  EXPECT_TRUE(std::regex_search(page, std::regex("<TD>httpd0</TD><TD>64</TD><TD><FONT "
                                                 "COLOR=#CC0000>RUN</FONT></TD>")));
  EXPECT_EQ(CountOf(page, "<TD>Corr</TD>"), 0);
  EXPECT_TRUE(page.ends_with("</TABLE></BODY></HTML>"));
}

// The page from a raw client, so its own port is known. Through qemu the
// connection may be reset before any byte (no thread waited in accept yet):
// that is tried again.
std::string SocketsPageSeenFrom(int port, sockaddr_in& self) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string page;
  do {
    const int fd = ConnectLocalWhenListening(port);
    if (fd < 0) return "";
    socklen_t length = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    const std::string request = "GET /sockets.cgi HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    page = ReadAll(fd);
    close(fd);
  } while (page.empty() && std::chrono::steady_clock::now() < deadline);
  return page;
}

TEST_P(PagesTest, SocketsPageShowsListenersAndTheRequest) {
  constexpr char kIdle[] = "<TD>0.0.0.0:80</TD><TD>0.0.0.0:0</TD><TD>LISTEN</TD>";
  // A thread that served the last client, or one still starting, may not be
  // back in its accept yet on a busy machine: ask again for a while.
  sockaddr_in self{};
  std::string page;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    if (!page.empty()) {
      usleep(50 * 1000);
      ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")))
          << torva_->console();
    }
    page = SocketsPageSeenFrom(port_, self);
  } while (CountOf(page, kIdle) != 3 && std::chrono::steady_clock::now() < deadline);

  ASSERT_EQ(page.rfind(kHtmlHead, 0), 0u) << page;
  // The three idle service threads wait on port 80.
  EXPECT_EQ(CountOf(page, kIdle), 3) << page;
  // The request's own connection, from the client as the device sees it.
  const std::string remote = "<TD>" + ClientAddressSeen(port(), ntohs(self.sin_port)) +
                             "</TD><TD><FONT COLOR=#CC0000>ESTABL</FONT></TD>";
  const std::regex connection(remote);
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), connection),
                          std::sregex_iterator()),
            1)
      << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("<TD>TCP</TD><TD>[0-9.]+:80</TD>" + remote)))
      << page;
  EXPECT_TRUE(page.ends_with("</TABLE></BODY></HTML>"));
}

// A client that half-closed after its request is in CLOSEWAIT while its
// page is made, on every port. Its end of stream races its request to the
// device, so the page is asked for a few times.
TEST_P(PagesTest, SocketsPageShowsAHalfClosedClientInCloseWait) {
  bool seen = false;
  std::string page;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    const int fd = ConnectLocalWhenListening(port_);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t length = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    const std::string request = "GET /sockets.cgi HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    page = ReadAll(fd);
    close(fd);
    seen = std::regex_search(page, std::regex("<TD>" +
                                              ClientAddressSeen(port(), ntohs(self.sin_port)) +
                                              "</TD><TD>CLOSEWAIT</TD>"));
    ASSERT_TRUE(torva_->WaitConsole("Disconnected\n", CountOf(torva_->console(), "Connected,")));
  }
  EXPECT_TRUE(seen) << page;
}

TEST_P(PagesTest, TimersPage) {
  const std::string page = Curl("/timers.cgi");
  ASSERT_EQ(page.rfind(std::string(kHtmlHead) +
                           "<HTML><HEAD><TITLE>Timers</TITLE></HEAD><BODY><H1>Timers</H1>\r\n",
                       0),
            0u)
      << page;
  EXPECT_TRUE(page.ends_with("</TABLE></BODY></HTML>"));
}

TEST_P(PagesTest, WheelCommandsLoggedAndConfirmed) {
  const std::string page = Curl("/wheel.cgi?state=3&ball=%3Cb%3E&spin=1");
  EXPECT_EQ(page, std::string(kHtmlHead) +
                      "<HTML><HEAD><TITLE>TORVA OK</TITLE></HEAD><BODY>OK: state=3\nOK: "
                      "ball=&lt;b&gt;\nERROR: spin=1\n<BR></BODY></HTML>\r\n");
  EXPECT_TRUE(torva_->WaitConsole("OK: state=3\n\rOK: ball=<b>\n\rERROR: spin=1\n\r"))
      << torva_->console();
}

TEST_P(PagesTest, WheelWithoutCommandIsAnInternalError) {
  const std::string page = Curl("/wheel.cgi?spin=1");
  EXPECT_EQ(page.rfind("HTTP/1.0 500 ", 0), 0u) << page;
  EXPECT_EQ(page.find("TORVA OK"), std::string::npos);
}

TEST_P(PagesTest, FormEchoEscaped) {
  const std::string page = Curl("/form.cgi?name=%3Ci%3E&x");
  EXPECT_EQ(page, std::string(kHtmlHead) +
                      "<HTML><BODY><BR><H1>Form Result</H1><BR><BR>name: &lt;i&gt;<BR>\r\nx: "
                      "(null)<BR>\r\n<BR><BR><p><a href=\"../index.html\">return to "
                      "main</a></BODY></HTML></p>");
}

TORVA_E2E_PORTS(PagesTest);

}  // namespace
