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

}  // namespace

void HtmlWriteEscaped(FILE* stream, const char* text) {
  if (text == nullptr) {
    fputs("(null)", stream);
    return;
  }
  // Plain runs go out in one write: the stream is unbuffered.
  const char* run = text;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* ref = Reference(*p);
    if (ref == nullptr) continue;
    if (p > run) fwrite(run, 1, static_cast<std::size_t>(p - run), stream);
    fputs(ref, stream);
    run = p + 1;
  }
  if (*run != '\0') fputs(run, stream);
}

void HtmlPrintEscaped(FILE* stream, const char* format, std::initializer_list<const char*> args) {
  const char* const* arg = args.begin();
  const char* run = format;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] != '%' || p[1] != 's') continue;
    if (p > run) fwrite(run, 1, static_cast<std::size_t>(p - run), stream);
    HtmlWriteEscaped(stream, arg != args.end() ? *arg++ : nullptr);
    run = p + 2;
    ++p;
  }
  if (*run != '\0') fputs(run, stream);
}
