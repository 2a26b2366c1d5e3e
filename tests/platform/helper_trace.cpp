/*
 * Collects a scenario's words in one buffer and ends the process with them on standard error,
 * status 0 from Finish or 3 from a failed Check.
 */
#include "helper_trace.h"

#include <cstdio>
#include <cstring>

namespace trace_test {

char trace[1024];

void Log(const char* word) {
  std::strncat(trace, word, sizeof trace - std::strlen(trace) - 2);
  std::strncat(trace, " ", sizeof trace - std::strlen(trace) - 1);
}

void Logf(const char* format, unsigned long value) {
  char word[64];
  // Text beyond 63 characters is cut.
  std::snprintf(word, sizeof word, format, value);
  Log(word);
}

void Finish() {
  std::fprintf(stderr, "trace: %s\n", trace);
  host::Shutdown(0);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s (trace: %s)\n", what, trace);
    host::Shutdown(3);
  }
}

}  // namespace trace_test
