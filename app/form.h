// The form echo and the active pages' application variables.
#pragma once

#include <cstdio>

#include "http/httpd.h"

int ShowForm(FILE* stream, HttpRequest* req);
// The active-page callback: writes the value of an application variable.
int ASPCallback(const char* name, FILE* stream);
