// Pages the built-in content does not have, served by a firmware built from
// tests/site/ on every port: active pages with the application's variables,
// include pages with every directive kind, index pages of a subfolder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "helper_firmware.h"

namespace {

class SiteTest : public FirmwareTest {
 protected:
  static void SetUpTestSuite() {
    nvram_ = new std::string(TempPath("torva-site"));
    torva_ =
        StartFirmware(PortOfThisBuild(),
                      {"--nvram", *nvram_, "--http-port", "0", "--discovery-port", FreeUdpPort()},
                      {.content = Content::kSite})
            .release();
    port_ = torva_->WaitHttpPort();
    ready_ = torva_->WaitConsole("ready\n");
  }
  static void TearDownTestSuite() {
    delete torva_;
    unlink(nvram_->c_str());
    unlink((*nvram_ + ".new").c_str());
    delete nvram_;
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << torva_->errors();
    ASSERT_TRUE(ready_) << torva_->console() << torva_->errors();
  }

  static std::string* nvram_;
  static TorvaProcess* torva_;
  static int port_;
  static bool ready_;
};
std::string* SiteTest::nvram_ = nullptr;
TorvaProcess* SiteTest::torva_ = nullptr;
int SiteTest::port_ = 0;
bool SiteTest::ready_ = false;

std::string Head(const char* type) {
  return std::string("HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: ") + type +
         "\r\nConnection: close\r\n\r\n";
}

// The active page with the settings of a first start. Hosted, that takes the
// fallback address; the default route of that start is not part of the
// record, so the gateway reads 0.0.0.0. The board has qemu's DHCP lease.
std::string ActivePage() {
  const char* gateway = PortOfThisBuild() == Port::kBoard ? "10.0.2.2" : "0.0.0.0";
  return std::string("TORVA 4.2.1 at ") + FirstStartAddress(PortOfThisBuild()) +
         "/255.255.255.0 via " + gateway +
         ", MAC 02:00:00:30:00:35; Dummy example: 01.01.2005, ; []\r\n";
}

TEST_P(SiteTest, ActivePageShowsTheSettingsAndTheApplicationsVariables) {
  EXPECT_EQ(Curl(port_, "/page.asp"), Head("text/html") + ActivePage());
}

TEST_P(SiteTest, IncludePageAssemblesEveryDirectiveKind) {
  // Only paths in cgi-bin/ are CGIs to an include, and the application
  // registers its CGIs at the top level: /wheel.cgi is looked up as a file.
  const std::string wheel = "404 Not found: UROM:wheel.cgi?state=7/index.shtml\n";
  const std::string raw_active =
      "TORVA <%sys_version%> at <%sys_ip_addr%>/<%sys_ip_mask%> via <%sys_gateway%>, MAC "
      "<%sys_mac_addr%>; <%usr_date%>, <% usr_time %>; [<%unknown%>]\r\n";
  EXPECT_EQ(Curl(port_, "/page.shtml"),
            Head("text/html") + "<p>top</p><i>part</i>" + wheel + raw_active + ActivePage() +
                "404 Not found: UROM:missing.html/index.shtml\n<p>end</p>\r\n");
}

// nest/N.shtml includes nest/N+1.shtml, down to nest/8.shtml, which includes
// a CGI's error page and the active page.
std::string Nested(int first, int last, const std::string& middle) {
  std::string out;
  // Appended a piece at a time: g++ 12 at -O3 warns wrongly about a
  // string built by operator+ here.
  for (int level = first; level <= last; ++level) {
    out += '[';
    out += std::to_string(level);
  }
  out += middle;
  for (int level = last; level >= first; --level) {
    out += std::to_string(level);
    out += ']';
  }
  return out;
}

constexpr char kTooDeep[] = "508 Include nesting too deep\n";

TEST_P(SiteTest, IncludePagesNestToTheBound) {
  // Eight pages deep, the top one counted: served whole, down to the CGI
  // dispatcher's 404 response (no CGI has that name) and the active page.
  const std::string error =
      "HTTP/1.0 404 Not Found\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n"
      "Connection: close\r\n\r\n<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY>404 Not "
      "Found</BODY></HTML>";
  EXPECT_EQ(Curl(port_, "/nest/1.shtml"), Head("text/html") + Nested(1, 8, error + ActivePage()));
  // A ninth is replaced by the nesting line; the pages around it go on.
  EXPECT_EQ(Curl(port_, "/nest/0.shtml"), Head("text/html") + Nested(0, 7, kTooDeep));
}

TEST_P(SiteTest, PagesThatIncludeThemselvesEndAtTheBound) {
  EXPECT_EQ(Curl(port_, "/self.shtml"), Head("text/html") + kTooDeep + std::string(8, 'x'));
  std::string ping;
  for (int level = 0; level < 4; ++level) ping += "(i(o";
  ping += kTooDeep;
  for (int level = 0; level < 4; ++level) ping += "o)i)";
  EXPECT_EQ(Curl(port_, "/nest/ping.shtml"), Head("text/html") + ping);
  // The server goes on serving.
  EXPECT_EQ(Curl(port_, "/page.asp"), Head("text/html") + ActivePage());
}

TEST_P(SiteTest, FolderIndexIsSentAsHtml) {
  for (const char* path : {"/dir/", "/dir"}) {
    const std::string response = Curl(port_, path);
    EXPECT_EQ(response.substr(0, response.find("Content-Length")),
              "HTTP/1.0 200 Ok\r\nServer: TORVA 4.2.1\r\nContent-Type: text/html\r\n")
        << path;
    EXPECT_TRUE(response.ends_with("\r\n\r\n<b>dir index</b>")) << path;
  }
}

TORVA_E2E_PORTS(SiteTest);

}  // namespace
