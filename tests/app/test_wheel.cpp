// The wheel command handler: console log, page, result.
#include <gtest/gtest.h>

#include "app/wheel.h"
#include "helper_app.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace {

// Feeds query strings to the wheel handler and checks its three results: the console log, the page
// and the return value. Each table row runs twice, once normally and once with heap allocation
// made to fail, and the console text must be the same both times. The second run leaves the page
// and the result unchecked.
struct WheelCase {
  const char* title;
  const char* query;    // null: no '?' in the path
  const char* console;  // the console, raw
  const char* entries;  // the page's entry lines, or null for no page (result -1)
};

// The position in this table becomes the test's name, case0 onwards, so a row put in the middle
// renumbers those after it. In the control-byte row %00 ends the value, which is why the z after
// it appears in neither output.
const WheelCase kWheelCases[] = {
    {"no parameters", nullptr, "", nullptr},
    {"only unknown names", "x=1", "ERROR: x=1\n", nullptr},
    {"two commands", "state=3&ball=7", "OK: state=3\nOK: ball=7\n", "OK: state=3\nOK: ball=7\n"},
    {"command without value is refused on the console but listed on the page", "state&ball=7",
     "ERROR: state=(null)\nOK: ball=7\n", "OK: state=(null)\nOK: ball=7\n"},
    {"empty value is a value", "state=", "OK: state=\n", "OK: state=\n"},
    {"names are case-sensitive", "State=1", "ERROR: State=1\n", nullptr},
    {"repeated parameter", "play=1&play=2", "OK: play=1\nOK: play=2\n", "OK: play=1\nOK: play=2\n"},
    {"every command word", "state=1&ball=2&sys=3&play=4&loop=5&loops=6",
     "OK: state=1\nOK: ball=2\nOK: sys=3\nOK: play=4\nOK: loop=5\nERROR: loops=6\n",
     "OK: state=1\nOK: ball=2\nOK: sys=3\nOK: play=4\nOK: loop=5\nERROR: loops=6\n"},
    {"lone command word without value", "loop", "ERROR: loop=(null)\n", nullptr},
    {"markup is raw on the console and escaped on the page", "sys=%3Cb%3E%26%22%27x&%3Ci%3E=a%3Eb",
     "OK: sys=<b>&\"'x\nERROR: <i>=a>b\n",
     "OK: sys=&lt;b&gt;&amp;&quot;&#39;x\nERROR: &lt;i&gt;=a&gt;b\n"},
    // A client must not forge console lines or send terminal escapes; the
    // page keeps the bytes as they came.
    {"control bytes and backslashes are escaped on the console",
     "state=1%0a[3]%20Connected,%2099999%20bytes%20free&x=%1b[2J%5c%7f%09%00z&%0d%5cn=%c3%a9",
     "OK: state=1\\x0A[3] Connected, 99999 bytes free\n"
     "ERROR: x=\\x1B[2J\\\\\\x7F\\x09\n"
     "ERROR: \\x0D\\\\n=\xc3\xa9\n",
     "OK: state=1\n[3] Connected, 99999 bytes free\n"
     "ERROR: x=\x1b[2J\\\x7f\t\n"
     "ERROR: \r\\n=\xc3\xa9\n"},
};

class WheelTest : public HeapTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelTest, LogsEveryParameterAndConfirmsAccepted) {
  const WheelCase& c = GetParam();
  MemStream stream;
  std::string console;
  int result;
  {
    // The inner block ends the capture and the request before the checks below run.
    RequestPtr req = MakeRequest(c.query);
    ASSERT_TRUE(req);
    ConsoleCapture capture;
    result = WheelCgi(stream.file(), req.get());
    console = capture.text();
  }
  EXPECT_EQ(console, c.console);
  // With no command accepted there is no page at all, not even the head. One accepted command is
  // enough for a page that lists the refused parameters too.
  if (c.entries == nullptr) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(stream.output(), "");
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stream.output(), std::string(kPageHead) +
                                   "<HTML><HEAD><TITLE>TORVA OK</TITLE></HEAD><BODY>" + c.entries +
                                   "<BR></BODY></HTML>\r\n");
  }
}

// Without heap for a whole line the console gets the same bytes in pieces.
TEST_P(WheelTest, ConsoleLinesAreTheSameWithoutHeap) {
  const WheelCase& c = GetParam();
  MemStream stream;
  std::string console;
  {
    RequestPtr req = MakeRequest(c.query);
    ASSERT_TRUE(req);
    ConsoleCapture capture;
    // Set only after the request and the capture exist, so the failures hit the handler alone; -1
    // lifts them again before the text is fetched.
    SysHeapFailAfter(0);
    WheelCgi(stream.file(), req.get());
    SysHeapFailAfter(-1);
    console = capture.text();
  }
  EXPECT_EQ(console, c.console);
}

INSTANTIATE_TEST_SUITE_P(Cases, WheelTest, ::testing::ValuesIn(kWheelCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
