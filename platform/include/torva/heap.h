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

// The C library's allocation names on the device; the host's own malloc
// keeps its name, so the port's carry these.
void* SysMalloc(std::size_t size);
void SysFree(void* block);  // null is ignored, as free() does

// Port extensions for tests and benchmarks.
// (Re)creates the arena with `size` bytes; releases every block. Returns 0,
// -1 when the host cannot supply the arena.
int SysHeapInit(std::size_t size);
std::size_t SysHeapSize();
// Highest number of bytes in use since start or the last reset.
std::size_t SysHeapHighWater();
void SysHeapResetHighWater();
// Bytes in use right now (blocks and their headers).
std::size_t SysHeapInUse();
// Fault injection for tests of the out-of-memory paths: the next
// `successes` allocations succeed, every later one fails. A negative value
// turns it off (the default).
void SysHeapFailAfter(long successes);
