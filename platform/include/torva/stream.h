// Standard I/O on devices. A stream is a C FILE*, so the C library's fprintf,
// fputs, fgets, fread, fwrite, fflush and fclose work on it unchanged.
// Besides standard input, output and error at most kStreamSlots streams are
// open at once.
#pragma once

#include <cstdio>

#include "torva/device.h"

inline constexpr int kStreamSlots = 5;

// Opens a stream on an open file handle (a TCP socket serves as one). Mode as
// fopen's. Null when no slot is free or memory is short. Closing the stream
// leaves the handle open.
FILE* _fdopen(FileRecord* file, const char* mode);
// The file handle under a stream opened by _fdopen or _freopen.
FileRecord* _fileno(FILE* stream);
// The device's freopen: opens the device path (e.g. "uart0") and makes the
// stream open on it; for `stdout` the C library's standard output then
// writes to the device. Returns the stream, or null on failure.
FILE* _freopen(const char* path, const char* mode, FILE* stream);
