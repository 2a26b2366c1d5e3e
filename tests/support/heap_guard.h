// Test fixture: a fresh platform heap per test, and a check that every block
// allocated during the test was released again.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

class HeapTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kHeapSize = 64 * 1024;
  void SetUp() override;
  void TearDown() override;
  std::size_t baseline_ = 0;
};
