#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/heap_guard.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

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
  EXPECT_EQ(blocks.size(), kHeapSize / 1008);  // 1000 bytes + 4-byte header, in granules
  EXPECT_LT(SysHeapAvailable(), 1008u);
  EXPECT_EQ(SysHeapAlloc(kHeapSize + 1), nullptr);
  // Adding the header and rounding up would wrap this size round to a small one, so it has to be
  // refused before that sum is used.
  EXPECT_EQ(SysHeapAlloc(SIZE_MAX), nullptr);

  // Releasing every other block, then the rest, must merge them all again.
  for (std::size_t i = 0; i < blocks.size(); i += 2) SysHeapFree(blocks[i]);
  // Each hole is 1008 bytes and the rest at the end is smaller still, so even the two side by side
  // stay below 4000.
  EXPECT_EQ(SysHeapAlloc(4000), nullptr) << "no run of free neighbours yet";
  for (std::size_t i = 1; i < blocks.size(); i += 2) SysHeapFree(blocks[i]);
  EXPECT_EQ(SysHeapAvailable(), empty);
  // With its header this rounds up to the full arena, so it fits only if everything merged into
  // one block.
  void* whole = SysHeapAlloc(kHeapSize - 8);
  ASSERT_NE(whole, nullptr);
  SysHeapFree(whole);
}

// What a block costs: a 4-byte header, whole 8-byte granules, and at least
// room for the free-list link once it is released.
TEST_F(Heap, BlocksCostTheHeaderAndWholeGranules) {
  struct Case {
    std::size_t asked;
    std::size_t charged;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{12, 16}, Case{13, 24}, Case{20, 24},
                       Case{80, 88}, Case{256, 264}, Case{512, 520}}) {
    const std::size_t before = SysHeapInUse();
    void* block = SysHeapAlloc(c.asked);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SysHeapInUse() - before, c.charged) << c.asked;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u) << c.asked;
    SysHeapFree(block);
  }
  // The whole arena is one block of everything but its header.
  void* whole = SysHeapAlloc(kHeapSize - 4);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(SysHeapAlloc(0), nullptr);
  SysHeapFree(whole);
}

// Released blocks of up to 1 536 bytes wait in a list per size. What they
// hold is free: a request of any other size gets it once the first fit finds
// no room, as if each had been merged on release.
TEST_F(Heap, SpaceWaitingInTheSizeListsServesOtherSizes) {
  struct Case {
    std::size_t small, large;
  };
  for (const Case c : {Case{12, 1000}, Case{100, 4000}, Case{1532, 24}}) {
    std::vector<void*> blocks;
    while (void* block = SysHeapAlloc(c.small)) blocks.push_back(block);
    for (void* block : blocks) SysHeapFree(block);
    EXPECT_EQ(SysHeapAvailable(), kHeapSize);
    blocks.clear();
    while (void* block = SysHeapAlloc(c.large)) blocks.push_back(block);
    EXPECT_EQ(blocks.size(), kHeapSize / ((c.large + 4 + 7) / 8 * 8)) << c.small << ", then " << c.large;
    for (void* block : blocks) SysHeapFree(block);
    void* whole = SysHeapAlloc(kHeapSize - 4);
    EXPECT_NE(whole, nullptr) << c.small << ", then " << c.large;
    if (whole != nullptr) SysHeapFree(whole);
  }
}

// A block of a size list merges with a neighbour released to the free list
// (too large for the lists), in address order.
TEST_F(Heap, ListedAndFreeNeighboursMerge) {
  void* large = SysHeapAlloc(2000);     // 2 008 bytes, back to the free list
  void* listed = SysHeapAlloc(100);     // 104, back to its size list
  void* kept = SysHeapAlloc(3000);
  void* listed_too = SysHeapAlloc(50);  // 56
  void* rest = SysHeapAlloc(SysHeapAvailable() - 4);
  ASSERT_TRUE(large && listed && kept && listed_too && rest);
  EXPECT_EQ(SysHeapAvailable(), 0u);
  SysHeapFree(listed_too);
  SysHeapFree(large);
  SysHeapFree(listed);
  EXPECT_EQ(SysHeapAvailable(), 2008u + 104 + 56);
  void* both = SysHeapAlloc(2100);  // only the two neighbours together hold it
  ASSERT_EQ(both, large);
  EXPECT_EQ(SysHeapAlloc(100), nullptr) << "the 56 bytes past the kept block are all that is left";
  void* last = SysHeapAlloc(50);
  EXPECT_EQ(last, listed_too);
  for (void* p : {both, kept, last, rest}) SysHeapFree(p);
  EXPECT_EQ(SysHeapAvailable(), kHeapSize);
}

// Many blocks of mixed sizes come and go, the heap running full now and
// then: no block overlaps another, the free figure stays exact, and at the
// end the arena is whole again.
TEST_F(Heap, MixedSizesUnderPressureKeepBlocksApartAndComeBackWhole) {
  struct Live {
    unsigned char* p;
    std::size_t size;
    unsigned char fill;
  };
  std::vector<Live> live;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  auto cost = [](std::size_t size) { return std::max<std::size_t>((size + 4 + 7) / 8 * 8, 16); };
  // The widest space between two live blocks (less the granule the first
  // may have taken beyond its cost).
  auto widest_gap = [&live, &cost] {
    std::vector<Live> by_address(live);
    std::sort(by_address.begin(), by_address.end(),
              [](const Live& a, const Live& b) { return a.p < b.p; });
    std::size_t widest = 0;
    for (std::size_t i = 1; i < by_address.size(); ++i) {
      const auto apart = static_cast<std::size_t>(by_address[i].p - by_address[i - 1].p);
      const std::size_t taken = cost(by_address[i - 1].size) + 8;
      if (apart > taken) widest = std::max(widest, apart - taken);
    }
    return widest;
  };
  std::size_t charged = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t r = next() >> 8;
    if (live.empty() || r % 5 < 3) {
      // Mostly the lists' sizes, a few larger than the lists hold.
      const std::size_t size = r % 7 == 0 ? 1600 + r % 3000 : r % 1540;
      auto* p = static_cast<unsigned char*>(SysHeapAlloc(size));
      if (p == nullptr) {
        ASSERT_LT(widest_gap(), cost(size)) << "refused with room between live blocks";
        continue;
      }
      const auto fill = static_cast<unsigned char>(step);
      std::memset(p, fill, size);
      live.push_back({p, size, fill});
      charged += cost(size);
    } else {
      const std::size_t i = r % live.size();
      const Live b = live[i];
      for (std::size_t k = 0; k < b.size; ++k) ASSERT_EQ(b.p[k], b.fill) << "block overwritten";
      SysHeapFree(b.p);
      charged -= cost(b.size);
      live[i] = live.back();
      live.pop_back();
    }
    // A block that fills a hole whole may be one granule longer than asked.
    ASSERT_LE(kHeapSize - SysHeapAvailable() - charged, live.size() * 8);
  }
  for (const Live& b : live) SysHeapFree(b.p);
  EXPECT_EQ(SysHeapAvailable(), kHeapSize);
  void* whole = SysHeapAlloc(kHeapSize - 4);
  EXPECT_NE(whole, nullptr);
  if (whole != nullptr) SysHeapFree(whole);
}

#if defined(__SANITIZE_ADDRESS__)
#define TORVA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_TEST_ASAN 1
#endif
#endif

#ifdef TORVA_TEST_ASAN
TEST_F(Heap, WritingPastABlockIntoTheNextHeaderIsCaught) {
  auto* first = static_cast<unsigned char*>(SysHeapAlloc(12));
  void* second = SysHeapAlloc(12);
  EXPECT_DEATH(first[12] = 0, "AddressSanitizer");
  SysHeapFree(second);
  SysHeapFree(first);
}

TEST_F(Heap, UseOfABlockWaitingInItsSizeListIsCaught) {
  auto* block = static_cast<unsigned char*>(SysHeapAlloc(64));
  SysHeapFree(block);
  EXPECT_DEATH(block[8] = 0, "AddressSanitizer");
}
#else
// Without the sanitizer, a released block's header is checked when the
// block is handed out again.
TEST_F(Heap, AnOverrunIntoAListedBlockIsCaughtAtItsReuse) {
  auto* first = static_cast<unsigned char*>(SysHeapAlloc(12));
  void* second = SysHeapAlloc(12);
  SysHeapFree(second);
  unsigned char header[4];
  std::memcpy(header, first + 12, 4);
  std::memset(first + 12, 0x5A, 4);
  EXPECT_DEATH(SysHeapAlloc(12), "corrupted");
  std::memcpy(first + 12, header, 4);
  SysHeapFree(first);
}
#endif

TEST_F(Heap, HighWaterMarkKeepsThePeak) {
  EXPECT_EQ(SysHeapHighWater(), 0u);
  void* big = SysHeapAlloc(10000);
  void* small = SysHeapAlloc(100);
  const std::size_t peak = SysHeapInUse();
  EXPECT_GE(peak, 10100u);
  SysHeapFree(big);
  EXPECT_EQ(SysHeapHighWater(), peak);
  SysHeapResetHighWater();
  // The reset brings the mark down to what is in use now, not to zero, as the small block is still
  // held.
  EXPECT_EQ(SysHeapHighWater(), SysHeapInUse());
  SysHeapFree(small);
  EXPECT_LT(SysHeapHighWater(), peak);
}

TEST_F(Heap, AllocClearZeroesAReusedBlock) {
  auto* dirty = static_cast<unsigned char*>(SysHeapAlloc(256));
  std::memset(dirty, 0xFF, 256);
  SysHeapFree(dirty);
  auto* clean = static_cast<unsigned char*>(SysHeapAllocClear(256));
  // With another block the zeros could come from memory never written, and the test would prove
  // nothing.
  ASSERT_EQ(clean, dirty);  // first fit hands the same block back
  for (int i = 0; i < 256; ++i) ASSERT_EQ(clean[i], 0) << i;
  SysHeapFree(clean);
}

TEST_F(Heap, FailAfterLetsTheGivenNumberSucceed) {
  SysHeapFree(SysHeapAlloc(8));  // the next 8 bytes come from a size list: counted too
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
  EXPECT_DEATH(SysHeapFree(nullptr), "release of null");
  EXPECT_DEATH(SysHeapFree(static_cast<char*>(block) + 16), "not in use");
  SysHeapFree(block);
  EXPECT_DEATH(SysHeapFree(block), "not in use");
}

TEST(HeapInit, AnArenaTooSmallLeavesAnEmptyHeap) {
  // 8 bytes cannot hold even the smallest block, which takes 16.
  EXPECT_EQ(SysHeapInit(8), -1);
  EXPECT_EQ(SysHeapSize(), 0u);
  EXPECT_EQ(SysHeapAvailable(), 0u);
  EXPECT_EQ(SysHeapAlloc(1), nullptr);
  // A failed set-up does not prevent a later one. All 4096 bytes count as available, since headers
  // are charged only on allocation.
  EXPECT_EQ(SysHeapInit(4096), 0);
  EXPECT_EQ(SysHeapAvailable(), 4096u);
}

}  // namespace
