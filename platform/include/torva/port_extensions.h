// What a port offers beyond the contract: the calls its start-up makes and
// those that tests and benchmarks use. The firmware (app/, http/, fs/, net/)
// never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

// The heap.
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

// The EEPROM: its image file and fault simulation.
enum class NvMemFault {
  kNone,        // the chip answers
  kNoChip,      // no chip on the bus: every load and save fails
  kWriteFails,  // loads work, every save fails
};
// Opens (creating it blank, 0xFF, when missing) and locks the image file.
// 0, or -1 with a message on standard error (e.g. locked by another process).
int SysNvMemOpen(const char* path);
void SysNvMemSetFault(NvMemFault fault);
// Pages written since start; a save writes only the pages whose bytes change.
std::uint32_t SysNvMemPagesWritten();
