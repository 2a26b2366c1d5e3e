// The HTTP server through the running firmware with curl as a real client,
// on every port:
// Basic auth, HTTP/1.1 clients, HEAD, and clients that send nothing or
// dribble their request past the deadline.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_firmware.h"

namespace {

using namespace std::chrono_literals;

class HttpServerTest : public FirmwareTest {
 protected:
  static void SetUpTestSuite() {
    nvram_ = new std::string(TempPath("torva-http"));
    credentials_ = new std::string(TempPath("torva-credentials"));
    std::ofstream(*credentials_) << "admin:s3cret\n";
    torva_ =
        StartFirmware(PortOfThisBuild(),
                      {"--nvram", *nvram_, "--http-port", "0", "--discovery-port", FreeUdpPort(),
                       "--credentials-file", *credentials_, "--request-timeout", "1"})
            .release();
    port_ = torva_->WaitHttpPort();
    ready_ = torva_->WaitConsole("ready\n");
    // The service threads listen shortly after the "ready" line.
    if (port_ > 0) close(ConnectUntilLogged(*torva_, port_, "", "Connected", 1));
    ready_ = ready_ && torva_->WaitConsole("Disconnected\n");
  }
  static void TearDownTestSuite() {
    delete torva_;
    unlink(nvram_->c_str());
    unlink((*nvram_ + ".new").c_str());
    unlink(credentials_->c_str());
    delete nvram_;
    delete credentials_;
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << torva_->errors();
    ASSERT_TRUE(ready_) << torva_->console() << torva_->errors();
  }

  static std::string* nvram_;
  static std::string* credentials_;
  static TorvaProcess* torva_;
  static int port_;
  static bool ready_;
};
std::string* HttpServerTest::nvram_ = nullptr;
std::string* HttpServerTest::credentials_ = nullptr;
TorvaProcess* HttpServerTest::torva_ = nullptr;
int HttpServerTest::port_ = 0;
bool HttpServerTest::ready_ = false;

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

TEST_P(HttpServerTest, BasicAuthGuardsTheProtectedDirectory) {
  struct Case {
    const char* curl_arguments;
    const char* status;
  } cases[] = {
      {"", "HTTP/1.0 401 Unauthorized"},
      {"-u admin:wrong", "HTTP/1.0 401 Unauthorized"},
      {"-u Admin:s3cret", "HTTP/1.0 401 Unauthorized"},
      // Let through: no CGI is registered under cgi-bin/, so the answer is 404.
      {"-u admin:s3cret", "HTTP/1.0 404 Not Found"},
  };
  for (const Case& c : cases) {
    const std::string response = Curl(port_, "/cgi-bin/wheel.cgi?state=1", c.curl_arguments);
    EXPECT_EQ(StatusLine(response), c.status) << c.curl_arguments;
    if (std::string(c.status).find("401") != std::string::npos) {
      EXPECT_NE(response.find("\r\nWWW-Authenticate: Basic realm=\"cgi-bin\"\r\n"),
                std::string::npos)
          << response;
    }
  }
  // The credentials never reach the console or the port's messages.
  EXPECT_EQ(torva_->console().find("s3cret"), std::string::npos);
  EXPECT_EQ(torva_->errors().find("s3cret"), std::string::npos);
}

TEST_P(HttpServerTest, Http11ClientGetsAnHttp10Answer) {
  const std::string response = Curl(port_, "/", "--http1.1");
  EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 Ok");
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(response.find("<h1>TORVA Web Interface 0.0.1</h1>"), std::string::npos);
}

TEST_P(HttpServerTest, HeadSendsTheHeadAlone) {
  const std::string response = Curl(port_, "/enlogo.gif", "-I");
  EXPECT_EQ(response,
            "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: image/gif\r\n"
            "Content-Length: 2818\r\nConnection: close\r\n\r\n");
}

// Four clients that connect and send nothing hold every service thread; the
// deadline frees them, so a fifth client is served afterwards.
TEST_P(HttpServerTest, SilentClientsAreDroppedAtTheDeadline) {
  std::vector<int> silent;
  const int before = CountOf(torva_->console(), "Connected,");
  for (int i = 0; i < 4; ++i) {
    const int fd = ConnectUntilLogged(*torva_, port_, "", "Connected,", before + i + 1);
    ASSERT_GE(fd, 0) << torva_->console();
    silent.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int fd : silent) {
    // Handled with what arrived (nothing: no method), then closed.
    EXPECT_EQ(StatusLine(ReadAll(fd, 5s)), "HTTP/1.0 501 Not Implemented");
    close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  std::string response;
  for (int attempt = 0; attempt < 50 && response.empty(); ++attempt) {
    response = Exchange(port_, "GET / HTTP/1.0\r\n\r\n");
    if (response.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 Ok");
}

// Bytes dribbled slowly do not extend the deadline.
TEST_P(HttpServerTest, DribblingClientIsCutAtTheDeadline) {
  const int fd = ConnectLocalWhenListening(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /index.html HTTP/1.0\r\nUser-Agent: slow\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  // One byte every 200 ms until the answer comes (or far past the deadline).
  for (std::size_t i = 0; i < request.size(); ++i) {
    send(fd, &request[i], 1, MSG_NOSIGNAL);
    pollfd answer{fd, POLLIN, 0};
    if (poll(&answer, 1, 200) > 0) break;
  }
  const auto answered = std::chrono::steady_clock::now() - start;
  const std::string response = ReadAll(fd, 5s);
  close(fd);
  EXPECT_LT(answered, 6s);  // the whole request would take 9 s
  // Only the first few bytes of the request line arrived in time ("GET /"):
  // no version word, so the answer is 400, before the version was known.
  EXPECT_EQ(StatusLine(response), "HTTP/1.0 400 Bad Request") << response;
}

TORVA_E2E_PORTS(HttpServerTest);

}  // namespace
