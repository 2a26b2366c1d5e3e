// What the application's pages share: their content type and HTML escaping.
#pragma once

#include <cstdio>
#include <initializer_list>

// "text/html", the content type of every application page.
extern const char html_mt[];

// Writes `text` with & < > " ' as HTML character references; null as "(null)".
void HtmlWriteEscaped(FILE* stream, const char* text);
// Writes `format`, whose only conversions are %s, taking the arguments in
// order and writing each as HtmlWriteEscaped does (a missing one as "(null)").
void HtmlPrintEscaped(FILE* stream, const char* format, std::initializer_list<const char*> args);
