// The platform heap: a fixed arena with an address-ordered free list, first
// fit, and merging of neighbours on release. In front of it, released blocks
// of up to 1 536 bytes wait in one list per exact size, so the request's
// fixed-size blocks and the network's frames come and go in a few
// instructions each; the lists are handed back to the free list, merged,
// only when a first fit finds no room. Blocks carry a 4-byte header; a wrong
// or double release aborts, since on the device it would silently corrupt
// the heap. Under AddressSanitizer headers and free space are poisoned, so
// an overrun into them is reported at once.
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
// The header packs a tag (used, free, or waiting in a size list) into its
// top bits and the block's size in granules into the rest. A release checks
// the tag and that the block's end is the arena's end or another block's
// header, so a pointer into the middle of a block is refused with near
// certainty.
constexpr std::size_t kAlign = 8;
constexpr std::size_t kHeader = 4;
constexpr unsigned kTagShift = 26;
constexpr std::uint32_t kSizeMask = (std::uint32_t{1} << kTagShift) - 1;
constexpr std::uint32_t kUsedTag = 0x2B;
constexpr std::uint32_t kFreeTag = 0x14;
constexpr std::uint32_t kListedTag = 0x0E;  // released, waiting in its size's list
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

// The size lists: one per block size in granules, up to a full Ethernet
// frame's buffer (1 514 bytes and lwIP's pbuf record) and the stream's
// 1 460-byte buffer. A block's list is its header's granule count, so
// finding it costs a shift, not a search (the board has no count of leading
// zeros). Entries below the smallest block stay empty.
constexpr std::size_t kListGranules = 192;
constexpr std::size_t kListLargest = kListGranules * kAlign - kHeader;  // largest request served

Block* BlockOf(void* payload) {
  return reinterpret_cast<Block*>(static_cast<unsigned char*>(payload) - kHeader);
}

// One record, so that each call finds all of it from one address: the
// scalars first, within reach of the board's short load offsets.
struct HeapState {
  unsigned char* arena = nullptr;  // first block, 4 bytes before a granule
  std::size_t arena_size = 0;
  std::size_t in_use = 0;
  std::size_t high_water = 0;
  long fail_after = -1;
  // Requests below this try their size list without further ado; 0 while a
  // test's failure count runs, so that every request reaches the count.
  std::size_t quick_below = kListLargest + 1;
  Block* free_list = nullptr;
  unsigned char* memory = nullptr;  // from the host: the arena and the slack before it
  Block* size_list[kListGranules + 1] = {};  // by granules
};
constinit HeapState heap;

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

bool IsHeader(const Block header) {
  return header.tag() == kUsedTag || header.tag() == kFreeTag || header.tag() == kListedTag;
}

bool ShouldFail() {
  if (heap.fail_after < 0) return false;
  if (heap.fail_after == 0) return true;
  --heap.fail_after;
  return false;
}

}  // namespace

int SysHeapInit(std::size_t size) {
  if (heap.memory != nullptr) {
    UNPOISON(heap.memory, heap.arena_size + kAlign);
    arch::ArenaRelease(heap.memory);
  }
  heap.memory = heap.arena = nullptr;
  heap.arena_size = 0;  // a failed init leaves an empty heap, not the old figures
  heap.free_list = nullptr;
  for (Block*& head : heap.size_list) head = nullptr;
  heap.in_use = heap.high_water = 0;
  heap.fail_after = -1;
  heap.quick_below = kListLargest + 1;
  size = size / kAlign * kAlign;
  if (size < kMinBlock || size > kMaxArena) return -1;
  heap.memory = static_cast<unsigned char*>(arch::ArenaAcquire(size + kAlign));
  if (heap.memory == nullptr) return -1;
  heap.arena = heap.memory + kAlign - kHeader;
  heap.arena_size = size;
  heap.free_list = reinterpret_cast<Block*>(heap.arena);
  heap.free_list->set(kFreeTag, size);
  heap.free_list->set_next_free(nullptr);
  POISON(heap.memory, size + kAlign);
  return 0;
}

namespace {
struct DefaultArena {
  DefaultArena() {
    if (heap.arena == nullptr) SysHeapInit(200 * 1024);
  }
};
DefaultArena default_arena;
}  // namespace

namespace {

constexpr std::uint32_t UsedWord(std::size_t granules) {
  return kUsedTag << kTagShift | static_cast<std::uint32_t>(granules);
}
constexpr std::uint32_t ListedWord(std::size_t granules) {
  return kListedTag << kTagShift | static_cast<std::uint32_t>(granules);
}

[[gnu::always_inline]] inline void Charge(std::size_t bytes) {
  heap.in_use += bytes;
  if (heap.in_use > heap.high_water) heap.high_water = heap.in_use;
}

// Inline, as Release is: SysHeapAlloc and SysHeapFree stay one frame each
// on the callers' small stacks.
[[gnu::always_inline]] inline void* FirstFit(std::size_t size) {
  std::size_t need = (size + kHeader + kAlign - 1) / kAlign * kAlign;
  if (need < kMinBlock) need = kMinBlock;
  Block* prev = nullptr;
  for (Block* b = heap.free_list; b != nullptr;) {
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
        heap.free_list = rest;
      }
      b->set(kUsedTag, need);
      Charge(need);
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

// Puts a block into the free list in address order, merging it with its
// neighbours there.
[[gnu::always_inline]] inline void Release(Block* b, std::size_t size) {
  UNPOISON(b, size);
  b->set(kFreeTag, size);
  Block* prev = nullptr;
  Block* next = heap.free_list;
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
    heap.free_list = b;
  }
  const std::size_t merged_size = merged->size();
  if (prev != nullptr && merged != prev) POISON(prev, kFreeHead);
  POISON(merged, merged_size);
}

// Hands every block of the size lists back to the free list, so that the
// space they hold can merge: the list is built again from the arena's
// headers in one pass, in address order, each run of blocks not in use
// becoming one free block. False when the size lists were empty.
bool EmptySizeLists() {
  bool any = false;
  for (Block*& head : heap.size_list) {
    any = any || head != nullptr;
    head = nullptr;
  }
  if (!any) return false;
  heap.free_list = nullptr;
  Block* last = nullptr;  // the free block that ends the list so far
  bool last_is_previous = false;
  for (std::size_t at = 0; at < heap.arena_size;) {
    auto* b = reinterpret_cast<Block*>(heap.arena + at);
    const Block header = HeaderAt(b);
    const std::size_t size = header.size();
    if (size == 0 || !IsHeader(header)) Fatal("heap: free list corrupted", b);
    at += size;
    if (header.tag() == kUsedTag) {
      last_is_previous = false;
      continue;
    }
    if (last_is_previous) {  // merged into the block before
      {
        FreeHeadAccess h(last);
        last->set(kFreeTag, last->size() + size);
      }
      UNPOISON(b, kHeader);
      b->word = 0;  // no longer a header
      POISON(b, kHeader);
      continue;
    }
    {
      FreeHeadAccess h(b);
      b->set(kFreeTag, size);
      b->set_next_free(nullptr);
    }
    if (last != nullptr) {
      FreeHeadAccess h(last);
      last->set_next_free(b);
    } else {
      heap.free_list = b;
    }
    last = b;
    last_is_previous = true;
  }
  return true;
}

// The block of `granules` waiting first in its size list, taken; null when
// that list is empty.
[[gnu::always_inline]] inline void* TakeFromSizeList(std::size_t size, std::size_t granules) {
  Block* b = heap.size_list[granules];
  if (b == nullptr) return nullptr;
  UNPOISON(b, kFreeHead);
  if (b->word != ListedWord(granules)) Fatal("heap: free list corrupted", b);
  heap.size_list[granules] = b->next_free();
  b->word = UsedWord(granules);
  Charge(granules * kAlign);
  POISON(b, kFreeHead);
  UNPOISON(b->payload(), size);
  return b->payload();
}

}  // namespace

void* SysHeapAlloc(std::size_t size) {
  // The common call: a size list's first block. Larger requests, and every
  // request while a failure count runs, take the longer way.
  const bool quick = size < heap.quick_below;
  if (!quick && ShouldFail()) return nullptr;
  if (quick || size <= kListLargest) {
    if (void* payload = TakeFromSizeList(size, (size + kHeader + kAlign - 1) / kAlign)) return payload;
  }
  if (heap.arena == nullptr || size > heap.arena_size) return nullptr;
  for (;;) {
    if (void* payload = FirstFit(size)) return payload;
    if (!EmptySizeLists()) return nullptr;  // else once more, with the space merged
  }
}

void* SysHeapAllocClear(std::size_t size) {
  void* p = SysHeapAlloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void SysHeapFree(void* block) {
  // The payload's offset from the first header: inside the arena and on a
  // granule boundary (the arena starts 4 bytes before one) in one test each;
  // null fails it too.
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(heap.arena) - kHeader;
  if (offset % kAlign != 0 || offset >= heap.arena_size)
    Fatal(block == nullptr ? "heap: release of null" : "heap: release of a block not from the heap",
          block);
  Block* b = BlockOf(block);
  const Block header = HeaderAt(b);
  const std::size_t size = header.size();
  const std::uintptr_t end = offset + size;  // the next header's offset
  if (header.tag() != kUsedTag || end > heap.arena_size ||
      (end < heap.arena_size && !IsHeader(HeaderAt(reinterpret_cast<const Block*>(heap.arena + end)))))
    Fatal("heap: release of a block not in use", block);
  const std::size_t granules = size / kAlign;
  constexpr std::size_t kFewest = kMinBlock / kAlign;
  if (granules - kFewest <= kListGranules - kFewest) {  // one test for both ends
    heap.in_use -= size;
    UNPOISON(b, kFreeHead);
    b->word = ListedWord(granules);
    b->set_next_free(heap.size_list[granules]);
    heap.size_list[granules] = b;
    POISON(b, size);
    return;
  }
  if (size < kMinBlock) Fatal("heap: release of a block not in use", block);
  heap.in_use -= size;
  Release(b, size);
}

unsigned long SysHeapAvailable() { return static_cast<unsigned long>(heap.arena_size - heap.in_use); }

void* SysMalloc(std::size_t size) { return SysHeapAlloc(size); }
void SysFree(void* block) {
  if (block != nullptr) SysHeapFree(block);
}

std::size_t SysHeapSize() { return heap.arena_size; }
std::size_t SysHeapHighWater() { return heap.high_water; }
void SysHeapResetHighWater() { heap.high_water = heap.in_use; }
std::size_t SysHeapInUse() { return heap.in_use; }
void SysHeapFailAfter(long successes) {
  heap.fail_after = successes;
  heap.quick_below = successes < 0 ? kListLargest + 1 : 0;
}
