// The wheel command handler "wheel.cgi".
#pragma once

#include <cstdio>

#include "http/httpd.h"

// Logs each query parameter on the console and confirms them on a page; -1
// (the registry's 500) when no command was accepted.
int WheelCgi(FILE* stream, HttpRequest* req);
