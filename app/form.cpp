// Form echo and the application's active-page variables.
#include <cstring>

#include "app/form.h"
#include "app/html.h"

namespace {

constexpr const char html_head[] = "<HTML><BODY><BR><H1>Form Result</H1><BR><BR>";
// HtmlPrintEscaped fills the two %s in order, name then value, and escapes both, so a value of 1<2
// reaches the page as 1&lt;2.
constexpr const char kParameterLine[] = "%s: %s<BR>\r\n";
constexpr const char html_body[] =
    "<BR><BR><p><a href=\"../index.html\">return to main</a></BODY></HTML></p>";

struct PageVariable {
  const char* name;
  const char* text;
};
// Fixed example texts, not a clock reading.
constexpr PageVariable kPageVariables[] = {
    {"usr_date", "Dummy example: 01.01.2005"},
    {"usr_time", "Dummy example: 12:15:02"},
};

}  // namespace

int ShowForm(FILE* stream, HttpRequest* req) {
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, html_mt, -1);
  fputs(html_head, stream);
  // Without a query the page is just the heading and the link.
  if (req->query != nullptr) {
    const int count = SysHttpGetParameterCount(req);
    for (int i = 0; i < count; ++i)
      HtmlPrintEscaped(stream, kParameterLine,
                       {SysHttpGetParameterName(req, i), SysHttpGetParameterValue(req, i)});
  }
  fputs(html_body, stream);
  fflush(stream);
  return 0;
}

// The match is exact and case-sensitive: usr_date writes its text and returns 0, Usr_Date writes
// nothing and returns -1. The name must not be null.
int ASPCallback(const char* name, FILE* stream) {
  for (const PageVariable& variable : kPageVariables) {
    if (std::strcmp(name, variable.name) == 0) {
      // The text goes out unescaped, so table entries must already be valid HTML.
      fputs(variable.text, stream);
      return 0;
    }
  }
  return -1;
}
