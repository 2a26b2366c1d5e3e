// The wheel command handler: each parameter logged on the console and
// confirmed on a small page.
#include "app/wheel.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/html.h"
#include "torva/port.h"

namespace {

// The command words, in comparison order.
constexpr const char* kWheelCommands[] = {"state", "ball", "sys", "play", "loop"};

bool IsWheelCommand(const char* name) {
  if (name == nullptr) return false;
  for (const char* command : kWheelCommands)
    if (std::strcmp(name, command) == 0) return true;
  return false;
}

// One line for each parameter, on the page or on the console: a command
// word's text with the value, else the rejection with name and value. The
// console also rejects a command without a value; the page lists it as a
// command. Returns 0 when at least one command was accepted, else -1.
int PrintWheelEntries(FILE* page, const HttpRequest* req) {
  int accepted = -1;
  const int count = SysHttpGetParameterCount(req);
  for (int i = 0; i < count; ++i) {
    const char* name = SysHttpGetParameterName(req, i);
    const char* value = SysHttpGetParameterValue(req, i);
    const bool known = IsWheelCommand(name) && (value != nullptr || page != nullptr);
    if (known) accepted = 0;
    // A console line's pieces go to the console's transmit buffer, and no
    // other line can come between them, as a console write never hands the
    // processor over.
    HtmlPrintEscaped(page != nullptr ? page : stdout, known ? "OK: %s=%s\n" : "ERROR: %s=%s\n",
                     {name, value}, page != nullptr ? Escaping::kHtml : Escaping::kConsole);
  }
  return accepted;
}

}  // namespace

int WheelCgi(FILE* stream, HttpRequest* req) {
  if (PrintWheelEntries(nullptr, req) != 0) return -1;
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, html_mt, -1);
  fputs("<HTML><HEAD><TITLE>TORVA OK</TITLE></HEAD><BODY>", stream);
  PrintWheelEntries(stream, req);
  fputs("<BR></BODY></HTML>\r\n", stream);
  fflush(stream);
  return 0;
}
