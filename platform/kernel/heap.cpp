// The platform heap: a fixed arena with an address-ordered free list, first
// fit, and merging of neighbours on release. Blocks carry a 4-byte header;
// a wrong or double release aborts, since on the device it would silently
// corrupt the heap. Under AddressSanitizer headers and free space are
// poisoned, so an overrun into them is reported at once.
#include "torva/heap.h"
#include "torva/port_extensions.h"

#include <cstdint>
#include <cstring>

#include "processor.h"

#include "sanitizers.h"

#ifdef TORVA_ASAN
// The sanitizer's own entry points (its interface header is the host
// compiler's, and this unit builds for every board).
extern "C" void __asan_poison_memory_region(void const volatile* address, std::size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, std::size_t size);
#define POISON(p, n) __asan_poison_memory_region((p), (n))
#define UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A 4-byte header and 8-byte granules, as a small target's heap has: the
// firmware's records need no more than pointer alignment. Blocks start 4
// bytes before a granule boundary, so every payload is 8-aligned and a
// request of 8k+4 bytes wastes nothing.
//
// The header packs a tag (used or free) into its top bits and the block's
// size in granules into the rest. A release checks the tag and that the
// block's end is the arena's end or another block's header, so a pointer
// into the middle of a block is refused with near certainty.
constexpr std::size_t kAlign = 8;
constexpr std::size_t kHeader = 4;
constexpr unsigned kTagShift = 26;
constexpr std::uint32_t kSizeMask = (std::uint32_t{1} << kTagShift) - 1;
constexpr std::uint32_t kUsedTag = 0x2B;
constexpr std::uint32_t kFreeTag = 0x14;
constexpr std::size_t kMaxArena = std::size_t{kSizeMask} * kAlign;

struct Block {
  std::uint32_t word;

  std::uint32_t tag() const { return word >> kTagShift; }
  std::size_t size() const { return std::size_t{word & kSizeMask} * kAlign; }
  void set(std::uint32_t tag, std::size_t size) {
    word = tag << kTagShift | static_cast<std::uint32_t>(size / kAlign);
  }
  unsigned char* payload() { return reinterpret_cast<unsigned char*>(this) + kHeader; }
  Block* after() {
    return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(this) + size());
  }
  // Free blocks only: the free-list link, in the payload.
  Block* next_free() { return *reinterpret_cast<Block**>(payload()); }
  void set_next_free(Block* b) { *reinterpret_cast<Block**>(payload()) = b; }
};
static_assert(sizeof(Block) == kHeader);
static_assert(alignof(Block*) <= kAlign);
// A free block holds its header and the free-list link, in whole granules.
// NOLINTNEXTLINE(bugprone-sizeof-expression): the link is a pointer
constexpr std::size_t kFreeHead = kHeader + sizeof(Block*);
constexpr std::size_t kMinBlock = (kFreeHead + kAlign - 1) / kAlign * kAlign;

Block* BlockOf(void* payload) {
  return reinterpret_cast<Block*>(static_cast<unsigned char*>(payload) - kHeader);
}

unsigned char* memory = nullptr;  // from the host: the arena and the slack before it
unsigned char* arena = nullptr;   // first block, 4 bytes before a granule
std::size_t arena_size = 0;
Block* free_list = nullptr;
std::size_t in_use = 0;
std::size_t high_water = 0;
long fail_after = -1;

[[noreturn]] void Fatal(const char* what, const void* p) { arch::Panic(what, p); }

// A free block's header and link, with the poisoning lifted for the duration.
struct FreeHeadAccess {
  explicit FreeHeadAccess(Block* b) : b_(b) { UNPOISON(b_, kFreeHead); }
  ~FreeHeadAccess() { POISON(b_, kFreeHead); }
  FreeHeadAccess(const FreeHeadAccess&) = delete;
  FreeHeadAccess& operator=(const FreeHeadAccess&) = delete;
  Block* b_;
};

// A copy of a header that stays poisoned.
Block HeaderAt(const Block* b) {
  UNPOISON(b, kHeader);
  const Block header = *b;
  POISON(b, kHeader);
  return header;
}

bool IsHeader(const Block header) { return header.tag() == kUsedTag || header.tag() == kFreeTag; }

bool ShouldFail() {
  if (fail_after < 0) return false;
  if (fail_after == 0) return true;
  --fail_after;
  return false;
}

}  // namespace

int SysHeapInit(std::size_t size) {
  if (memory != nullptr) {
    UNPOISON(memory, arena_size + kAlign);
    arch::ArenaRelease(memory);
  }
  memory = arena = nullptr;
  arena_size = 0;  // a failed init leaves an empty heap, not the old figures
  free_list = nullptr;
  in_use = high_water = 0;
  fail_after = -1;
  size = size / kAlign * kAlign;
  if (size < kMinBlock || size > kMaxArena) return -1;
  memory = static_cast<unsigned char*>(arch::ArenaAcquire(size + kAlign));
  if (memory == nullptr) return -1;
  arena = memory + kAlign - kHeader;
  arena_size = size;
  free_list = reinterpret_cast<Block*>(arena);
  free_list->set(kFreeTag, size);
  free_list->set_next_free(nullptr);
  POISON(memory, size + kAlign);
  return 0;
}

namespace {
struct DefaultArena {
  DefaultArena() {
    if (arena == nullptr) SysHeapInit(200 * 1024);
  }
};
DefaultArena default_arena;
}  // namespace

void* SysHeapAlloc(std::size_t size) {
  if (arena == nullptr || ShouldFail()) return nullptr;
  if (size > arena_size) return nullptr;
  std::size_t need = (size + kHeader + kAlign - 1) / kAlign * kAlign;
  if (need < kMinBlock) need = kMinBlock;
  Block* prev = nullptr;
  for (Block* b = free_list; b != nullptr;) {
    UNPOISON(b, kFreeHead);
    Block* next = b->next_free();
    if (b->tag() != kFreeTag) Fatal("heap: free list corrupted", b);
    const std::size_t have = b->size();
    if (have >= need) {
      Block* rest = next;
      if (have - need >= kMinBlock) {  // split: the tail stays free
        auto* tail = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) + need);
        FreeHeadAccess t(tail);
        tail->set(kFreeTag, have - need);
        tail->set_next_free(next);
        rest = tail;
      } else {
        need = have;
      }
      if (prev != nullptr) {
        FreeHeadAccess h(prev);
        prev->set_next_free(rest);
      } else {
        free_list = rest;
      }
      b->set(kUsedTag, need);
      in_use += need;
      if (in_use > high_water) high_water = in_use;
      POISON(b, kFreeHead);
      UNPOISON(b->payload(), size);
      return b->payload();
    }
    POISON(b, kFreeHead);
    prev = b;
    b = next;
  }
  return nullptr;
}

void* SysHeapAllocClear(std::size_t size) {
  void* p = SysHeapAlloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void SysHeapFree(void* block) {
  if (block == nullptr) Fatal("heap: release of null", block);
  auto* bytes = static_cast<unsigned char*>(block);
  if (bytes < arena + kHeader || bytes >= arena + arena_size ||
      (reinterpret_cast<std::uintptr_t>(bytes) % kAlign) != 0)
    Fatal("heap: release of a block not from the heap", block);
  Block* b = BlockOf(block);
  const Block header = HeaderAt(b);
  const std::size_t size = header.size();
  const auto* end = reinterpret_cast<const unsigned char*>(b) + size;
  if (header.tag() != kUsedTag || size < kMinBlock || end > arena + arena_size ||
      (end < arena + arena_size && !IsHeader(HeaderAt(reinterpret_cast<const Block*>(end)))))
    Fatal("heap: release of a block not in use", block);
  in_use -= size;
  UNPOISON(b, size);
  b->set(kFreeTag, size);

  // Insert in address order, merging with the neighbours.
  Block* prev = nullptr;
  Block* next = free_list;
  while (next != nullptr && next < b) {
    Block* after;
    {
      FreeHeadAccess n(next);
      after = next->next_free();
    }
    prev = next;
    next = after;
  }
  b->set_next_free(next);
  if (next != nullptr && b->after() == next) {
    UNPOISON(next, kFreeHead);
    b->set(kFreeTag, size + next->size());
    b->set_next_free(next->next_free());
    next->word = 0;  // no longer a header
  }
  Block* merged = b;  // the free block that now holds b
  if (prev != nullptr) {
    UNPOISON(prev, kFreeHead);
    if (prev->after() == b) {
      prev->set(kFreeTag, prev->size() + b->size());
      prev->set_next_free(b->next_free());
      b->word = 0;
      merged = prev;
    } else {
      prev->set_next_free(b);
    }
  } else {
    free_list = b;
  }
  const std::size_t merged_size = merged->size();
  if (prev != nullptr && merged != prev) POISON(prev, kFreeHead);
  POISON(merged, merged_size);
}

unsigned long SysHeapAvailable() { return static_cast<unsigned long>(arena_size - in_use); }

void* SysMalloc(std::size_t size) { return SysHeapAlloc(size); }
void SysFree(void* block) {
  if (block != nullptr) SysHeapFree(block);
}

std::size_t SysHeapSize() { return arena_size; }
std::size_t SysHeapHighWater() { return high_water; }
void SysHeapResetHighWater() { high_water = in_use; }
std::size_t SysHeapInUse() { return in_use; }
void SysHeapFailAfter(long successes) { fail_after = successes; }
