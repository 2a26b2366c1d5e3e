// The diagnostic pages: the platform's threads, timers and TCP sockets.
#pragma once

#include <cstdio>

#include "http/httpd.h"

int ShowThreads(FILE* stream, HttpRequest* req);
int ShowTimers(FILE* stream, HttpRequest* req);
int ShowSockets(FILE* stream, HttpRequest* req);
