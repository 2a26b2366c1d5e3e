// The platform heap: a fixed arena with an address-ordered free list, first
// fit, and merging of neighbours on release. Blocks carry a 16-byte header;
// a wrong or double release aborts, since on the device it would silently
// corrupt the heap. Under AddressSanitizer headers and free space are
// poisoned, so an overrun into them is reported at once.
#include "torva/heap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TORVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_ASAN 1
#endif
#endif

#ifdef TORVA_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// An 8-byte header and 8-byte granules, as a small target's heap has: the
// firmware's records need no more than pointer alignment.
constexpr std::size_t kAlign = 8;
constexpr std::uint32_t kUsedMagic = 0x7A11C0DEu;
constexpr std::uint32_t kFreeMagic = 0xF4EEB10Cu;
constexpr std::size_t kMaxArena = std::size_t{1} << 31;

struct Block {
  std::uint32_t size;   // whole block, header included, multiple of kAlign
  std::uint32_t magic;
  // free blocks only, in the payload:
  Block* next_free() const { return *reinterpret_cast<Block* const*>(this + 1); }
  void set_next_free(Block* b) { *reinterpret_cast<Block**>(this + 1) = b; }
};
static_assert(sizeof(Block) == kAlign);
static_assert(alignof(Block*) <= kAlign);
// A free block holds its header and the free-list link, in whole granules.
constexpr std::size_t kMinBlock = (sizeof(Block) + sizeof(Block*) + kAlign - 1) / kAlign * kAlign;

unsigned char* arena = nullptr;
std::size_t arena_size = 0;
Block* free_list = nullptr;
std::size_t in_use = 0;
std::size_t high_water = 0;
long fail_after = -1;

void Fatal(const char* what, const void* p) {
  std::fprintf(stderr, "torva: heap: %s (%p)\n", what, p);
  std::abort();
}

// Header access with the poisoning lifted for the duration.
struct HeaderAccess {
  explicit HeaderAccess(Block* b) : b_(b) { UNPOISON(b_, sizeof(Block) + sizeof(Block*)); }
  ~HeaderAccess() { POISON(b_, sizeof(Block) + sizeof(Block*)); }
  Block* b_;
};

void ToFreeState(Block* b) {
  b->magic = kFreeMagic;
}

bool ShouldFail() {
  if (fail_after < 0) return false;
  if (fail_after == 0) return true;
  --fail_after;
  return false;
}

}  // namespace

int SysHeapInit(std::size_t size) {
  if (arena != nullptr) {
    UNPOISON(arena, arena_size);
    std::free(arena);
  }
  arena = nullptr;
  arena_size = 0;  // a failed init leaves an empty heap, not the old figures
  free_list = nullptr;
  in_use = high_water = 0;
  fail_after = -1;
  size = size / kAlign * kAlign;
  if (size < kMinBlock || size > kMaxArena) return -1;
  arena = static_cast<unsigned char*>(std::aligned_alloc(kAlign, size));
  if (arena == nullptr) return -1;
  arena_size = size;
  free_list = reinterpret_cast<Block*>(arena);
  free_list->size = static_cast<std::uint32_t>(size);
  ToFreeState(free_list);
  free_list->set_next_free(nullptr);
  POISON(arena, size);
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
  std::size_t need = (size + sizeof(Block) + kAlign - 1) / kAlign * kAlign;
  if (need < kMinBlock) need = kMinBlock;
  Block* prev = nullptr;
  for (Block* b = free_list; b != nullptr;) {
    UNPOISON(b, sizeof(Block) + sizeof(Block*));
    Block* next = b->next_free();
    if (b->magic != kFreeMagic) Fatal("free list corrupted", b);
    if (b->size >= need) {
      Block* rest = next;
      if (b->size - need >= kMinBlock) {  // split: the tail stays free
        auto* tail = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) + need);
        UNPOISON(tail, sizeof(Block) + sizeof(Block*));
        tail->size = static_cast<std::uint32_t>(b->size - need);
        ToFreeState(tail);
        tail->set_next_free(next);
        POISON(tail, sizeof(Block) + sizeof(Block*));
        b->size = static_cast<std::uint32_t>(need);
        rest = tail;
      }
      if (prev != nullptr) {
        HeaderAccess h(prev);
        prev->set_next_free(rest);
      } else {
        free_list = rest;
      }
      b->magic = kUsedMagic;
      in_use += b->size;
      if (in_use > high_water) high_water = in_use;
      POISON(b, sizeof(Block));
      UNPOISON(b + 1, size);
      return b + 1;
    }
    POISON(b, sizeof(Block) + sizeof(Block*));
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
  if (block == nullptr) Fatal("release of null", block);
  auto* b = static_cast<Block*>(block) - 1;
  auto* bytes = reinterpret_cast<unsigned char*>(b);
  if (bytes < arena || bytes >= arena + arena_size ||
      (reinterpret_cast<std::uintptr_t>(b) % kAlign) != 0)
    Fatal("release of a block not from the heap", block);
  UNPOISON(b, sizeof(Block));
  if (b->magic != kUsedMagic) Fatal("release of a block not in use", block);
  in_use -= b->size;
  UNPOISON(b, b->size);
  ToFreeState(b);

  // Insert in address order, merging with the neighbours.
  Block* prev = nullptr;
  Block* next = free_list;
  while (next != nullptr && next < b) {
    UNPOISON(next, sizeof(Block) + sizeof(Block*));
    Block* after = next->next_free();
    POISON(next, sizeof(Block) + sizeof(Block*));
    prev = next;
    next = after;
  }
  b->set_next_free(next);
  if (next != nullptr && reinterpret_cast<unsigned char*>(b) + b->size ==
                             reinterpret_cast<unsigned char*>(next)) {
    UNPOISON(next, sizeof(Block) + sizeof(Block*));
    b->size += next->size;
    b->set_next_free(next->next_free());
    next->magic = 0;
  }
  Block* merged = b;  // the free block that now holds b
  if (prev != nullptr) {
    UNPOISON(prev, sizeof(Block) + sizeof(Block*));
    if (reinterpret_cast<unsigned char*>(prev) + prev->size == reinterpret_cast<unsigned char*>(b)) {
      prev->size += b->size;
      prev->set_next_free(b->next_free());
      b->magic = 0;
      merged = prev;
    } else {
      prev->set_next_free(b);
    }
  } else {
    free_list = b;
  }
  const std::size_t merged_size = merged->size;
  if (prev != nullptr && merged != prev) POISON(prev, sizeof(Block) + sizeof(Block*));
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
