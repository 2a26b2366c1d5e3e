// The one place where request text is made safe for a page.
#include <cstring>
#include <initializer_list>

#include "app/html.h"

const char html_mt[] = "text/html";

namespace {

// The bytes that must not reach a page raw, and their character references
// in the same order: a search of five, where a switch over '"' to '>' would
// cost a table of 29 pointers.
constexpr char kEscaped[] = "&<>\"'";
constexpr const char* kReferences[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
static_assert(sizeof kEscaped - 1 == sizeof kReferences / sizeof kReferences[0]);

// The character reference for `c`, or null.
const char* Reference(char c) {
  for (std::size_t i = 0; i < sizeof kEscaped - 1; ++i)
    if (kEscaped[i] == c) return kReferences[i];
  return nullptr;
}

// On the console a control byte (below 0x20, and 0x7F) is written as \xNN
// with upper-case hex digits and a backslash as \\, so a client can neither
// start a line of its own nor send terminal escapes. Every other byte, 0x80
// and above included, stays as it is. The form of `c` (made in `out`, 5
// bytes, where it is not constant), or null.
const char* ConsoleForm(char c, char* out) {
  if (c == '\\') return "\\\\";
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7F) return nullptr;
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0x0F];
  out[4] = '\0';
  return out;
}

}  // namespace

void HtmlWriteEscaped(FILE* stream, const char* text, Escaping escaping) {
  if (text == nullptr) text = "(null)";
  // Plain runs go out in one write.
  const char* run = text;
  for (const char* p = text; *p != '\0'; ++p) {
    char form[5];
    const char* ref = escaping == Escaping::kHtml ? Reference(*p) : ConsoleForm(*p, form);
    if (ref == nullptr) continue;
    fwrite(run, 1, static_cast<std::size_t>(p - run), stream);  // nothing when empty
    fputs(ref, stream);
    run = p + 1;
  }
  fputs(run, stream);
}

void HtmlPrintEscaped(FILE* stream, const char* format, std::initializer_list<const char*> args,
                      Escaping escaping) {
  const char* const* arg = args.begin();
  const char* run = format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] != '%' || p[1] != 's') continue;
    fwrite(run, 1, static_cast<std::size_t>(p - run), stream);  // nothing when empty
    HtmlWriteEscaped(stream, arg != args.end() ? *arg++ : nullptr, escaping);
    run = p + 2;
    ++p;
  }
  fputs(run, stream);
}
