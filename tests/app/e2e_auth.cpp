// The protected directory "cgi-bin", with and without configured credentials,
// on every port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "helper_firmware.h"

namespace {

// Base64 of "user:secret" and of "user:wrong".
constexpr char kRight[] = "dXNlcjpzZWNyZXQ=";
constexpr char kWrong[] = "dXNlcjp3cm9uZw==";

// A null basic leaves the Authorization header out, while an empty string still sends
// "Authorization: Basic " with nothing after it, so the two are distinct requests. The last "\r\n"
// is the blank line that ends the request head.
std::string Get(int port, const char* path, const char* basic) {
  std::string request = std::string("GET ") + path + " HTTP/1.0\r\n";
  if (basic != nullptr) request += std::string("Authorization: Basic ") + basic + "\r\n";
  return Exchange(port, request + "\r\n");
}

// Without a "\r\n" find() gives npos and the whole reply comes back, so an empty reply yields an
// empty status.
std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class AuthTest : public FirmwareTest {
 protected:
  void TearDown() override {
    unsetenv("TORVA_CREDENTIALS");
    unlink(nvram_.c_str());
    unlink((nvram_ + ".new").c_str());
  }
  // The firmware of the built-in content, or of other content.
  int StartWith(Content content = Content::kBuiltIn) {
    torva_ = Start({"--nvram", nvram_, "--http-port", "0", "--discovery-port", FreeUdpPort()},
                   {.content = content});
    return torva_->WaitHttpPort();
  }
  std::string nvram_ = TempPath("torva-auth");
  std::unique_ptr<TorvaProcess> torva_;
};

TEST_P(AuthTest, ConfiguredCredentialsOpenTheDirectory) {
  setenv("TORVA_CREDENTIALS", "user:secret", 1);
  const int port = StartWith();
  ASSERT_GT(port, 0) << torva_->errors();
  EXPECT_EQ(Status(Get(port, "/cgi-bin/x.cgi", nullptr)), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(Status(Get(port, "/cgi-bin/x.cgi", kWrong)), "HTTP/1.0 401 Unauthorized");
  // Admitted: no CGI of that name, so the registry answers.
  EXPECT_EQ(Status(Get(port, "/cgi-bin/x.cgi", kRight)), "HTTP/1.0 404 Not Found");
  // The top level stays open.
  EXPECT_EQ(Status(Get(port, "/index.html", nullptr)), "HTTP/1.0 200 Ok");
  EXPECT_EQ(torva_->console().find("secret"), std::string::npos);
  EXPECT_EQ(torva_->errors().find("secret"), std::string::npos);
}

TEST_P(AuthTest, WithoutCredentialsNobodyIsAdmitted) {
  unsetenv("TORVA_CREDENTIALS");
  const int port = StartWith();
  ASSERT_GT(port, 0) << torva_->errors();
  // Whatever a client presents, including nothing at all and empty text.
  for (const char* basic : {static_cast<const char*>(nullptr), kRight, "", "Og=="})
    EXPECT_EQ(Status(Get(port, "/cgi-bin/x.cgi", basic)), "HTTP/1.0 401 Unauthorized")
        << (basic ? basic : "none");
  EXPECT_EQ(Status(Get(port, "/wheel.cgi?state=1", nullptr)), "HTTP/1.0 200 Ok");
}

// Header lines longer than the device's line buffer: the rest of a long line
// is dropped, so it neither ends the head before the credentials nor reads
// as credentials of its own.
TEST_P(AuthTest, LongHeaderLinesNeitherHideNorSmuggleCredentials) {
  setenv("TORVA_CREDENTIALS", "user:secret", 1);
  const int port = StartWith();
  ASSERT_GT(port, 0) << torva_->errors();
  const std::string right = std::string("Authorization: Basic ") + kRight + "\r\n";
  for (std::size_t length : {253u, 254u, 255u, 256u, 509u, 510u, 511u}) {
    std::string cookie = "Cookie: ";
    cookie.resize(length, 'c');
    EXPECT_EQ(Status(Exchange(
                  port, "GET /cgi-bin/x.cgi HTTP/1.0\r\n" + cookie + "\r\n" + right + "\r\n")),
              "HTTP/1.0 404 Not Found")
        << length;
  }
  for (std::size_t at : {254u, 255u, 256u, 271u, 510u}) {
    std::string agent = "User-Agent: ";
    agent.resize(at, 'a');
    EXPECT_EQ(Status(Exchange(port, "GET /cgi-bin/x.cgi HTTP/1.0\r\n" + agent + right + "\r\n")),
              "HTTP/1.0 401 Unauthorized")
        << at;
  }
}

// With a page in the protected directory: however a client spells the
// directory's path, the page needs the credentials, and with them it is
// served as HTML.
TEST_P(AuthTest, EverySpellingOfTheDirectoryAsksForCredentials) {
  setenv("TORVA_CREDENTIALS", "user:secret", 1);
  const int port = StartWith(Content::kSite);
  ASSERT_GT(port, 0) << torva_->errors();
  const char* const kSpellings[] = {
      "/cgi-bin",     "/cgi-bin/",   "/cgi-bin?x",    "/%63gi-bin",          "/./cgi-bin",
      "//cgi-bin",    "/cgi-bin/.",  "/cgi-bin%00x",  "/cgi-bin/index.html", "/cgi-bin%5c",
      "/%2e/cgi-bin", "/cgi-bin%2F", "/cgi-bin/?a=1",
  };
  for (const char* path : kSpellings) {
    for (const char* basic : {static_cast<const char*>(nullptr), kWrong}) {
      const std::string refused = Get(port, path, basic);
      EXPECT_EQ(Status(refused), "HTTP/1.0 401 Unauthorized") << path;
      EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"cgi-bin\"\r\n"), std::string::npos)
          << path << "\n"
          << refused;
      EXPECT_EQ(refused.find("protected page"), std::string::npos) << path;
    }
    const std::string page = Get(port, path, kRight);
    EXPECT_EQ(Status(page), "HTTP/1.0 200 Ok") << path;
    EXPECT_NE(page.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << path << page;
    EXPECT_TRUE(page.ends_with("\r\n\r\n<p>protected page</p>")) << path << page;
  }
}

TORVA_E2E_PORTS(AuthTest);

}  // namespace
