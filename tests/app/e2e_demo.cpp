// The demo site of demo/, served by a firmware built from it on every port:
// its start page leads to every page, every link answers, and the processed
// pages assemble.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "helper_firmware.h"

namespace {

// One firmware process is started for the whole suite, and the tests query it with curl through
// shared static state. The first test reads the start page's links, compares them with the pages
// on disk and requests each one; the second looks inside the processed pages. Suite setup must
// have stored the port and the ready flag before a test body runs, which the per-test setup
// checks.
constexpr char kUser[] = "demo:letmein";

class DemoTest : public FirmwareTest {
 protected:
  static void SetUpTestSuite() {
    nvram_ = new std::string(TempPath("torva-demo"));
    credentials_ = new std::string(TempPath("torva-demo-credentials"));
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // firmware starts with that file.
    std::ofstream(*credentials_) << kUser << "\n";
    torva_ = StartFirmware(PortOfThisBuild(),
                           {"--nvram", *nvram_, "--http-port", "0", "--discovery-port",
                            FreeUdpPort(), "--credentials-file", *credentials_},
                           {.content = Content::kDemo})
                 .release();
    port_ = torva_->WaitHttpPort();
    ready_ = torva_->WaitConsole("ready\n");
  }
  static void TearDownTestSuite() {
    // The path strings are freed last because the unlink calls still read them.
    delete torva_;
    unlink(nvram_->c_str());
    unlink((*nvram_ + ".new").c_str());
    unlink(credentials_->c_str());
    delete nvram_;
    delete credentials_;
  }
  // A failed start is reported here, with the process output, in each test; a fatal failure in
  // SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_GT(port_, 0) << torva_->errors();
    ASSERT_TRUE(ready_) << torva_->console() << torva_->errors();
  }

  // Sends the credentials with every request, so links into the protected directory answer 200 as
  // well.
  static std::string Get(const std::string& path) {
    return Curl(port_, path, std::string("-u ") + kUser);
  }

  static std::string* nvram_;
  static std::string* credentials_;
  static TorvaProcess* torva_;
  static int port_;
  static bool ready_;
};
std::string* DemoTest::nvram_ = nullptr;
std::string* DemoTest::credentials_ = nullptr;
TorvaProcess* DemoTest::torva_ = nullptr;
int DemoTest::port_ = 0;
bool DemoTest::ready_ = false;

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string Body(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  // Without the npos check, end + 4 would wrap around to 3 and return part of a response that has
  // no blank line.
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The href targets of a page, with "&amp;" read as "&".
std::vector<std::string> Links(const std::string& page) {
  static const std::regex href("href=\"([^\"]*)\"");
  std::vector<std::string> links;
  for (std::sregex_iterator it(page.begin(), page.end(), href), end; it != end; ++it)
    links.push_back(std::regex_replace((*it)[1].str(), std::regex("&amp;"), "&"));
  return links;
}

TEST_P(DemoTest, StartPageLinksEveryPageAndEveryLinkAnswers) {
  const std::string start = Get("/");
  ASSERT_EQ(StatusLine(start), "HTTP/1.0 200 Ok") << start;
  const std::vector<std::string> links = Links(Body(start));

  std::set<std::string> targets;
  // The query is cut off, so "wheel.cgi?state=1" counts as "wheel.cgi"; a link without one is kept
  // whole, as npos takes the full string.
  for (const std::string& link : links) targets.insert(link.substr(0, link.find('?')));
  // These targets are named by hand; the loop below adds the files, so a new file in demo/ without
  // a link fails the test.
  std::set<std::string> pages = {"wheel.cgi",   "threads.cgi", "timers.cgi",
                                 "sockets.cgi", "form.cgi",    "cgi-bin/"};
  // Every page at the top of the folder; parts/ holds only included pieces.
  for (const auto& entry : std::filesystem::directory_iterator(TORVA_SOURCE_DIR "/demo")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "index.html") pages.insert(name);
  }
  for (const std::string& page : pages) EXPECT_EQ(targets.count(page), 1u) << page;

  for (const std::string& link : links) {
    // Links must be relative, without a leading slash: "vars.asp" is requested as "/vars.asp".
    const std::string response = Get("/" + link);
    EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 Ok") << link << "\n" << response;
  }
  // The protected directory really is protected.
  EXPECT_EQ(StatusLine(Curl(port_, "/cgi-bin/")), "HTTP/1.0 401 Unauthorized");
}

TEST_P(DemoTest, ProcessedPagesShowValuesNotMarkersOrErrors) {
  const std::string address = FirstStartAddress(port());
  const struct {
    const char* path;
    std::vector<std::string> shows;
  } cases[] = {
      {"/vars.asp",
       {"<td>4.2.1</td>", "<td>" + address + "</td>", "<td>255.255.255.0</td>",
        "<td>02:00:00:30:00:35</td>", "<td>Dummy example: 01.01.2005</td>",
        "<td>Dummy example: 12:15:02</td>"}},
      {"/include.shtml",
       {"<h1>Assembled from includes</h1>",
        "TorvaOS 4.2.1 at " + address + ", Dummy example: 01.01.2005",
        "This text is the file parts/note.txt."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string page = Body(Get(c.path));
    for (const std::string& text : c.shows) EXPECT_NE(page.find(text), std::string::npos) << text;
    // An include or variable that fails can leave its text inside a page, so the body is searched
    // too. An empty body would pass this loop, but fails the one above.
    for (const char* error : {"<%", "<!--#", "404 Not found", "400 Bead", "500 Internal"})
      EXPECT_EQ(page.find(error), std::string::npos) << error << "\n" << page;
  }
}

TORVA_E2E_PORTS(DemoTest);

}  // namespace
