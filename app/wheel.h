// The application: start-up, the connection service threads and its pages.
#pragma once

#include <cstdio>
#include <initializer_list>

#include "http/httpd.h"

// "text/html", the content type of every application page.
extern const char html_mt[];

// Body of the four HTTP service threads; the argument's low 8 bits are the
// thread number. Never returns.
[[noreturn]] void Service(void* argument);

int WheelCgi(FILE* stream, HttpRequest* req);
int ShowThreads(FILE* stream, HttpRequest* req);
int ShowTimers(FILE* stream, HttpRequest* req);
int ShowSockets(FILE* stream, HttpRequest* req);
int ShowForm(FILE* stream, HttpRequest* req);
int ASPCallback(const char* name, FILE* stream);

// Writes `text` with & < > " ' as HTML character references; null as "(null)".
void HtmlWriteEscaped(FILE* stream, const char* text);
// Writes `format`, whose only conversions are %s, taking the arguments in
// order and writing each as HtmlWriteEscaped does (a missing one as "(null)").
void HtmlPrintEscaped(FILE* stream, const char* format, std::initializer_list<const char*> args);
