#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/heap_guard.h"
#include "torva/heap.h"

namespace {

class Heap : public HeapTest {};

TEST_F(Heap, ExhaustionGivesNullAndReleaseMergesTheSpaceAgain) {
  const unsigned long empty = SysHeapAvailable();
  EXPECT_EQ(empty, kHeapSize);
  std::vector<void*> blocks;
  while (void* block = SysHeapAlloc(1000)) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
    std::memset(block, 0xA5, 1000);  // the whole block is usable
    blocks.push_back(block);
  }
  EXPECT_EQ(blocks.size(), kHeapSize / 1008);  // 1000 bytes + 8-byte header
  EXPECT_LT(SysHeapAvailable(), 1008u);
  EXPECT_EQ(SysHeapAlloc(kHeapSize + 1), nullptr);
  EXPECT_EQ(SysHeapAlloc(SIZE_MAX), nullptr);

  // Releasing every other block, then the rest, must merge them all again.
  for (std::size_t i = 0; i < blocks.size(); i += 2) SysHeapFree(blocks[i]);
  EXPECT_EQ(SysHeapAlloc(4000), nullptr) << "no run of free neighbours yet";
  for (std::size_t i = 1; i < blocks.size(); i += 2) SysHeapFree(blocks[i]);
  EXPECT_EQ(SysHeapAvailable(), empty);
  void* whole = SysHeapAlloc(kHeapSize - 8);
  ASSERT_NE(whole, nullptr);
  SysHeapFree(whole);
}

TEST_F(Heap, HighWaterMarkKeepsThePeak) {
  EXPECT_EQ(SysHeapHighWater(), 0u);
  void* big = SysHeapAlloc(10000);
  void* small = SysHeapAlloc(100);
  const std::size_t peak = SysHeapInUse();
  EXPECT_GE(peak, 10100u);
  SysHeapFree(big);
  EXPECT_EQ(SysHeapHighWater(), peak);
  SysHeapResetHighWater();
  EXPECT_EQ(SysHeapHighWater(), SysHeapInUse());
  SysHeapFree(small);
  EXPECT_LT(SysHeapHighWater(), peak);
}

TEST_F(Heap, AllocClearZeroesAReusedBlock) {
  auto* dirty = static_cast<unsigned char*>(SysHeapAlloc(256));
  std::memset(dirty, 0xFF, 256);
  SysHeapFree(dirty);
  auto* clean = static_cast<unsigned char*>(SysHeapAllocClear(256));
  ASSERT_EQ(clean, dirty);  // first fit hands the same block back
  for (int i = 0; i < 256; ++i) ASSERT_EQ(clean[i], 0) << i;
  SysHeapFree(clean);
}

TEST_F(Heap, FailAfterLetsTheGivenNumberSucceed) {
  SysHeapFailAfter(2);
  void* a = SysHeapAlloc(8);
  void* b = SysMalloc(8);
  EXPECT_TRUE(a && b);
  EXPECT_EQ(SysHeapAllocClear(8), nullptr);
  EXPECT_EQ(SysHeapAlloc(8), nullptr);
  SysHeapFailAfter(-1);
  void* c = SysHeapAlloc(8);
  EXPECT_NE(c, nullptr);
  for (void* p : {a, b, c}) SysFree(p);
  SysFree(nullptr);  // as free() does
}

TEST_F(Heap, WrongReleasesAbort) {
  void* block = SysHeapAlloc(32);
  int outside = 0;
  EXPECT_DEATH(SysHeapFree(&outside), "not from the heap");
  EXPECT_DEATH(SysHeapFree(static_cast<char*>(block) + 16), "not in use");
  SysHeapFree(block);
  EXPECT_DEATH(SysHeapFree(block), "not in use");
}

TEST(HeapInit, AnArenaTooSmallLeavesAnEmptyHeap) {
  EXPECT_EQ(SysHeapInit(8), -1);
  EXPECT_EQ(SysHeapSize(), 0u);
  EXPECT_EQ(SysHeapAvailable(), 0u);
  EXPECT_EQ(SysHeapAlloc(1), nullptr);
  EXPECT_EQ(SysHeapInit(4096), 0);
  EXPECT_EQ(SysHeapAvailable(), 4096u);
}

}  // namespace
