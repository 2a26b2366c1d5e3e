// Standard I/O on devices (being written).
#include <cstdio>

#include "torva/stream.h"

FILE* _fdopen(FileRecord*, const char*) { return nullptr; }
FileRecord* _fileno(FILE*) { return kInvalidFile; }
FILE* _freopen(const char*, const char*, FILE*) { return nullptr; }
