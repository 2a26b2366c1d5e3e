// The wheel command handler: each parameter logged on the console and
// confirmed on a small page.
#include "app/wheel.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/html.h"
#include "torva/port.h"

namespace {

// The command words and their console and page texts, in comparison order.
struct WheelCommand {
  const char* word;
  const char* accepted;
};
constexpr WheelCommand kWheelCommands[] = {
    {"state", "OK: state=%s\n"}, {"ball", "OK: ball=%s\n"}, {"sys", "OK: sys=%s\n"},
    {"play", "OK: play=%s\n"},   {"loop", "OK: loop=%s\n"},
};
constexpr const char kWheelRejected[] = "ERROR: %s=%s\n";

const WheelCommand* FindWheelCommand(const char* name) {
  if (name == nullptr) return nullptr;
  for (const WheelCommand& command : kWheelCommands)
    if (std::strcmp(name, command.word) == 0) return &command;
  return nullptr;
}

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Request text on the console: a control byte (below 0x20, and 0x7F) is
// written as \xNN with upper-case hex digits and a backslash as \\, so a
// client can neither start a line of its own nor send terminal escapes. Every
// other byte, 0x80 and above included, stays as it is.
bool KeptAsIs(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte != 0x7F && c != '\\';
}

// The console form of a byte that is not kept as it is, in `out` (4 bytes at
// most); returns its length.
std::size_t EscapedForm(char c, char* out) {
  out[0] = '\\';
  if (c == '\\') {
    out[1] = '\\';
    return 2;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0x0F];
  return 4;
}

void PutConsole(const char* data, std::size_t n) {
  if (n > 0) fwrite(data, 1, n, stdout);
}

// Prints one console line, `format` with its %s conversions replaced by the
// arguments in their console form (a null or missing one as "(null)"). The
// pieces go to the console's transmit buffer, and no other line can come
// between them, as a console write never hands the processor over.
void ConsolePrint(const char* format, std::initializer_list<const char*> args) {
  const char* const* arg = args.begin();
  const char* run = format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] != '%' || p[1] != 's') continue;
    PutConsole(run, static_cast<std::size_t>(p - run));
    const char* text = arg != args.end() ? OrNull(*arg++) : OrNull(nullptr);
    const char* plain = text;
    for (const char* t = text; *t != '\0'; ++t) {
      if (KeptAsIs(*t)) continue;
      PutConsole(plain, static_cast<std::size_t>(t - plain));
      char escaped[4];
      PutConsole(escaped, EscapedForm(*t, escaped));
      plain = t + 1;
    }
    PutConsole(plain, std::strlen(plain));
    run = p + 2;
    ++p;
  }
  PutConsole(run, std::strlen(run));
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
    const WheelCommand* command = FindWheelCommand(name);
    const bool known = command != nullptr && (value != nullptr || page != nullptr);
    if (known) accepted = 0;
    // A command's text takes the first argument alone.
    const char* format = known ? command->accepted : kWheelRejected;
    const char* first = known ? value : name;
    if (page != nullptr)
      HtmlPrintEscaped(page, format, {first, value});
    else
      ConsolePrint(format, {first, value});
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
