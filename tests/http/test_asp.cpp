// Active pages: markers, the chunk boundaries and the variable callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/asp.h"
#include "http/httpd.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "tests/http/helper_memfs.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/port_extensions.h"

namespace {

// Filled by RecordingCallback in the order of the calls and emptied in SetUp, so it holds the
// names of one test only.
std::vector<std::string> callback_names;

// Notes each name before deciding, so names it refuses are recorded as well. It answers 0 after
// writing a value and -1, with nothing written, for a name it does not know.
int RecordingCallback(const char* name, FILE* stream) {
  callback_names.emplace_back(name);
  if (std::strcmp(name, "usr_date") != 0) return -1;
  std::fputs("2024-05-01", stream);
  return 0;
}

int OtherCallback(const char*, FILE* stream) {
  std::fputs("other", stream);
  return 0;
}

// The tests change two globals, the callback and confnet; both are put back in TearDown so that
// other tests do not see them.
class AspTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    memfs::Reset();
    asp_callback = nullptr;  // installed for good in the firmware; reset per test here
    callback_names.clear();
    saved_ = confnet;
    // Bytes below 0x10 and with letters show that the address is printed as two upper-case digits
    // per byte.
    const std::uint8_t mac[6] = {0x02, 0x00, 0xAB, 0x0C, 0xFF, 0x01};
    std::memcpy(confnet.mac_address, mac, sizeof mac);
    const std::uint8_t ip[4] = {192, 168, 1, 20}, mask[4] = {255, 255, 255, 0},
                       gateway[4] = {192, 168, 1, 1};
    std::memcpy(confnet.ip_address, ip, 4);
    std::memcpy(confnet.netmask, mask, 4);
    std::memcpy(confnet.gateway, gateway, 4);
  }
  void TearDown() override {
    asp_callback = nullptr;
    confnet = saved_;
    EXPECT_EQ(memfs::OpenFiles(), 0);
    HeapTest::TearDown();
  }

  // Runs one page through the handler and returns what it wrote. The length given here may differ
  // from the page's real one, such as 5000 or the unknown -1, to see how the handler copes.
  std::string Run(const std::string& page, long reported_length = -2) {
    memfs::Add("page.asp", page, reported_length);
    MemStream stream;
    FileRecord* file = memfs::Open("page.asp");
    // The handler takes the length from the file itself, not from here.
    SysHttpProcessAsp(stream.file(), file, 0, nullptr, nullptr);
    _close(file);
    return stream.output();
  }

  NetConfigRecord saved_{};
};

TEST_F(AspTest, MarkersAndText) {
  // A marker ends at the first '>', and the '%' before it is optional. Names are searched for as
  // substrings in table order: "sys_gateway sys_version" gives the version, because that entry
  // comes before the gateway. After "<<" the second '<' does not start a marker.
  const struct {
    std::string page;
    std::string output;
  } cases[] = {
      {"v=<%sys_version%>.", "v=4.2.1."},
      {"v=<%sys_version>.", "v=4.2.1."},
      {"<% sys_ip_addr %>", "192.168.1.20"},
      {"<%sys_mac_addr%>", "02:00:AB:0C:FF:01"},
      {"<%sys_ip_mask%>|<%sys_gateway%>", "255.255.255.0|192.168.1.1"},
      {"<%my_sys_version%>", "4.2.1"},         // substring test
      {"<%sys_ip_address%>", "192.168.1.20"},  // ... in table order
      {"<%sys_gateway sys_version%>", "4.2.1"},
      {"a<b", "a<b"},
      {"<<%x%>", "<<%x%>"},
      {"if a<%b then c> d", "if a d"},  // any "<%" opens a marker
      {"<%usr_date%>", ""},             // no callback: gone without trace
      {"ends with <", "ends with <"},
      {"open <%sys_version", "open "},  // a marker cut by the end is dropped
      {"<", "<"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.output) << c.page;
}

TEST_F(AspTest, ChunkBoundaries) {
  // 255 characters put the next one at index 255, the last byte of a 256-byte read. With 250, the
  // name starts at index 252, so "sys_" falls in the first read and "version" in the second.
  const std::string text255(255, 't');
  // "<" last of the first 256-byte read, "%" first of the next.
  EXPECT_EQ(Run(text255 + "<%sys_version%>!"), text255 + "4.2.1!");
  // The marker's name across the boundary.
  EXPECT_EQ(Run(std::string(250, 't') + "<%sys_version%>" + text255),
            std::string(250, 't') + "4.2.1" + text255);
  // A file whose last byte, at the end of a full read, is "<".
  EXPECT_EQ(Run(text255 + "<"), text255 + "<");
  // 601 bytes are two full reads and one of 89, so here the lone '<' ends a partial read.
  EXPECT_EQ(Run(std::string(600, 'u') + "<"), std::string(600, 'u') + "<");
  // "<<" across the boundary still does not open a marker.
  EXPECT_EQ(Run(std::string(254, 't') + "<<%x%>"), std::string(254, 't') + "<<%x%>");
}

TEST_F(AspTest, MarkerTextWrapsAtSixtyFourBytes) {
  ASSERT_EQ(SysRegisterAspCallback(RecordingCallback), 0);
  // The marker text starts over after 64 characters, counting a closing '%'. 63 letters and '>'
  // fit; so do 62 with '%'. 63 with '%' make 64 and leave an empty name, and after 64 letters only
  // "tail" remains.
  Run("<%" + std::string(63, 'n') + ">");
  Run("<%" + std::string(62, 'n') + "%>");
  Run("<%" + std::string(63, 'n') + "%>");  // 64 characters before the '>'
  Run("<%" + std::string(64, 'n') + "tail%>");
  EXPECT_EQ(callback_names,
            (std::vector<std::string>{std::string(63, 'n'), std::string(62, 'n'), "", "tail"}));
}

TEST_F(AspTest, CallbackGetsUnknownNames) {
  ASSERT_EQ(SysRegisterAspCallback(RecordingCallback), 0);
  EXPECT_EQ(Run("[<%usr_date%>][<%nobody%>][<%sys_version%>]"), "[2024-05-01][][4.2.1]");
  // sys_version is missing from the list: built-in names are answered without asking the callback.
  EXPECT_EQ(callback_names, (std::vector<std::string>{"usr_date", "nobody"}));

  // Only one callback can be installed; a second registration is refused and changes nothing.
  EXPECT_EQ(SysRegisterAspCallback(OtherCallback), -1);
  EXPECT_EQ(asp_callback, RecordingCallback) << "the first callback stays";
}

TEST_F(AspTest, RegistersForAspPages) {
  ASSERT_EQ(SysRegisterAsp(), 0);
  EXPECT_EQ(SysGetMimeHandler("UROM:vars.asp"), SysHttpProcessAsp);
  EXPECT_EQ(SysGetMimeHandler("UROM:vars.ASP"), SysHttpProcessAsp);
  // The handler table is shared, so the entry for .asp is cleared again after the test.
  SysSetMimeHandler(".asp", nullptr);
}

TEST_F(AspTest, ReadsOfWhateverSize) {
  const std::string page = std::string(700, 'p') + "<%sys_version%>" + std::string(300, 'q');
  const std::string expected = std::string(700, 'p') + "4.2.1" + std::string(300, 'q');
  EXPECT_EQ(Run(page), expected);
  for (int size : memfs::ReadRequests()) EXPECT_LE(size, 256);
  // The page has 700 + 15 + 300 = 1015 bytes, so the reported 5000 is never reached and the
  // handler must stop when the reads run dry.
  EXPECT_EQ(Run(page, 5000), expected) << "a file that ends early ends the page";
  EXPECT_EQ(Run(page, -1), expected) << "an unknown length runs to the end";
}

TEST_F(AspTest, OutOfMemoryWritesNothingAndLeaksNothing) {
  memfs::Add("page.asp", "text <%sys_version%>");
  FileRecord* file = memfs::Open("page.asp");
  // Output stays empty even when two allocations succeed, so at least a third is needed before any
  // text is written. The file is opened beforehand and the limit set after the stream exists, so
  // it applies to the handler.
  for (long successes : {0, 1, 2}) {
    MemStream stream;
    SysHeapFailAfter(successes);
    SysHttpProcessAsp(stream.file(), file, 0, nullptr, nullptr);
    SysHeapFailAfter(-1);
    EXPECT_EQ(stream.output(), "") << successes;
  }
  _close(file);
}

}  // namespace
