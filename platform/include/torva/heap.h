// The platform heap: one fixed arena. Every firmware allocation comes from it.
#pragma once

#include <cstddef>

// A block of at least `size` bytes, aligned to 8 bytes (pointers and 64-bit
// values, as on the target), or null when the heap has no room.
void* SysHeapAlloc(std::size_t size);
// As SysHeapAlloc, zero-filled.
void* SysHeapAllocClear(std::size_t size);
// Releases a block. Never pass null.
void SysHeapFree(void* block);
// Free bytes in the arena.
unsigned long SysHeapAvailable();

// Owns one platform heap block (or null) until the scope ends or release()
// hands it to a new owner.
template <typename T = char>
class HeapOwned {
 public:
  explicit HeapOwned(T* block = nullptr) : block_(block) {}
  ~HeapOwned() {
    if (block_ != nullptr) SysHeapFree(block_);
  }
  HeapOwned(const HeapOwned&) = delete;
  HeapOwned& operator=(const HeapOwned&) = delete;

  explicit operator bool() const { return block_ != nullptr; }
  T* get() const { return block_; }
  T* release() {
    T* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  T* block_;
};

// A heap text handed over by a builder; null is allowed.
using OwnedText = HeapOwned<char>;

// A new block of `size` bytes for a scope; empty when the heap had no room.
class HeapBlock : public HeapOwned<char> {
 public:
  explicit HeapBlock(std::size_t size, bool zero_filled = false)
      : HeapOwned(static_cast<char*>(zero_filled ? SysHeapAllocClear(size) : SysHeapAlloc(size))) {}
};

// The C library's allocation names on the device; the host's own malloc
// keeps its name, so the port's carry these.
void* SysMalloc(std::size_t size);
void SysFree(void* block);  // null is ignored, as free() does
