// The wheel command handler: console log, page, result.
#include <gtest/gtest.h>

#include "app/wheel.h"
#include "helper_app.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"

namespace {

struct WheelCase {
  const char* title;
  const char* query;    // null: no '?' in the path
  const char* console;  // the console, raw
  const char* entries;  // the page's entry lines, or null for no page (result -1)
};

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
};

class WheelTest : public HeapTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelTest, LogsEveryParameterAndConfirmsAccepted) {
  const WheelCase& c = GetParam();
  MemStream stream;
  std::string console;
  int result;
  {
    RequestPtr req = MakeRequest(c.query);
    ASSERT_TRUE(req);
    ConsoleCapture capture;
    result = WheelCgi(stream.file(), req.get());
    console = capture.text();
  }
  EXPECT_EQ(console, c.console);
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

INSTANTIATE_TEST_SUITE_P(Cases, WheelTest, ::testing::ValuesIn(kWheelCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
