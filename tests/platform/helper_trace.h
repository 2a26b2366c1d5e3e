// Scenarios in a booted kernel. The kernel boots once per process, so each
// scenario runs in a child (a death test) and reports what happened as one
// trace line on standard error, which the parent matches.
#pragma once

#include <gtest/gtest.h>

#include "platform/host/port_kernel.h"

namespace trace_test {

// What the scenario saw so far, words separated by blanks.
extern char trace[1024];

// Appends a word and a blank.
void Log(const char* word);
// Appends `format` filled with `value`.
void Logf(const char* format, unsigned long value);
// Prints the trace line and ends the program with status 0.
[[noreturn]] void Finish();
// Ends the program with status 3 and says what failed unless `ok`.
void Check(bool ok, const char* what);

// Death tests beside the host threads a scenario starts.
class BootedTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace trace_test

#define EXPECT_TRACE(entry, expected) \
  EXPECT_EXIT(host::Boot((entry), nullptr), ::testing::ExitedWithCode(0), "trace: " expected "\n")
