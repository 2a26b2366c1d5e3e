// The form echo page, the page variables, and the escaping both pages use.
#include <gtest/gtest.h>

#include "app/form.h"
#include "app/html.h"
#include "helper_app.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"

namespace {

// Runs the form page, the page-variable callback and the HTML escaping against in-memory streams
// and compares the whole output. The form cases pass a query through a request and expect one line
// per parameter, decoded first and escaped afterwards. The callback and escaping tests need no
// request and write to the stream directly.
constexpr char kFormHead[] = "<HTML><BODY><BR><H1>Form Result</H1><BR><BR>";
constexpr char kFormBody[] =
    "<BR><BR><p><a href=\"../index.html\">return to main</a></BODY></HTML></p>";

struct FormCase {
  // Null and empty differ: null gives no lines, while an empty query counts as one parameter with
  // an empty name and no value.
  const char* query;
  const char* lines;
};

class FormTest : public HeapTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(FormTest, EchoesEveryParameterEscaped) {
  MemStream stream;
  RequestPtr req = MakeRequest(GetParam().query);
  ASSERT_TRUE(req);
  EXPECT_EQ(ShowForm(stream.file(), req.get()), 0);
  EXPECT_EQ(stream.output(), std::string(kPageHead) + kFormHead + GetParam().lines + kFormBody);
}

// In the last case %3C decodes to < and is then written as &lt;. Names get the same treatment: %22
// ends up as &quot;.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormTest,
    ::testing::Values(FormCase{nullptr, ""},  // no '?': no lines at all
                      FormCase{"", ": (null)<BR>\r\n"},
                      FormCase{"a=1&b", "a: 1<BR>\r\nb: (null)<BR>\r\n"},
                      FormCase{"t=%3Cscript%3Ealert(%27x%27)%3C/script%3E&%22=%26",
                               "t: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;<BR>\r\n"
                               "&quot;: &amp;<BR>\r\n"}));

// POST bodies are not read: only the path's query counts.
using FormPostTest = HeapTest;
TEST_F(FormPostTest, IgnoresAPostedBody) {
  // Holds a body the page could read, so a consumed count of zero proves that it was left alone.
  MemStream stream("a=1");
  RequestPtr req = MakeRequest(nullptr, kMethodPost);
  ASSERT_TRUE(req);
  req->content_length = 3;
  EXPECT_EQ(ShowForm(stream.file(), req.get()), 0);
  EXPECT_EQ(stream.consumed(), 0u);
  EXPECT_EQ(stream.output(), std::string(kPageHead) + kFormHead + kFormBody);
}

// Names must match in full, including case and spaces; any other name returns -1 and writes
// nothing.
TEST(AspCallback, ServesExactlyTheTwoVariables) {
  struct {
    const char* name;
    int result;
    const char* text;
  } const cases[] = {
      {"usr_date", 0, "Dummy example: 01.01.2005"},
      {"usr_time", 0, "Dummy example: 12:15:02"},
      {"USR_DATE", -1, ""},
      {" usr_date ", -1, ""},
      {"usr_dat", -1, ""},
      {"usr_datex", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    MemStream stream;
    EXPECT_EQ(ASPCallback(c.name, stream.file()), c.result) << c.name;
    EXPECT_EQ(stream.output(), c.text) << c.name;
  }
}

// Text that is already escaped is escaped again, and bytes above 0x7F pass through unchanged.
TEST(HtmlEscape, ReplacesTheFiveMarkupBytesOnly) {
  struct {
    const char* text;
    const char* escaped;
  } const cases[] = {
      {nullptr, "(null)"},
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a&&b", "a&amp;&amp;b"},
      {"\xC3\xA9%;#\t", "\xC3\xA9%;#\t"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    MemStream stream;
    HtmlWriteEscaped(stream.file(), c.text);
    EXPECT_EQ(stream.output(), c.escaped) << (c.text ? c.text : "null");
  }
}

TEST(HtmlEscape, FormatsOnlyPercentS) {
  MemStream stream;
  // Each %s takes the next argument, null printing as (null); "% " and "%d" stay literal.
  HtmlPrintEscaped(stream.file(), "%s=%s 100% %d\n", {"<a>", nullptr});
  EXPECT_EQ(stream.output(), "&lt;a&gt;=(null) 100% %d\n");
}

}  // namespace
