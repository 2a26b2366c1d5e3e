// What the application's pages share: their content type and HTML escaping.
#pragma once

#include <cstdio>
#include <initializer_list>

// "text/html", the content type of every application page.
extern const char html_mt[];

// How request text is made safe where it is written.
enum class Escaping {
  kHtml,     // & < > " ' as HTML character references
  kConsole,  // control bytes (below 0x20, and 0x7F) as \xNN, a backslash doubled
};

// Writes `text` escaped for a page (or the console); null as "(null)".
void HtmlWriteEscaped(FILE* stream, const char* text, Escaping escaping = Escaping::kHtml);
// Writes `format`, whose only conversions are %s, taking the arguments in
// order and writing each as HtmlWriteEscaped does (a missing one as "(null)").
void HtmlPrintEscaped(FILE* stream, const char* format, std::initializer_list<const char*> args,
                      Escaping escaping = Escaping::kHtml);
