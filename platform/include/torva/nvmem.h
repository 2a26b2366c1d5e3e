// Non-volatile memory: the 512-byte EEPROM of the clock chip.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kNvMemSize = 512;
inline constexpr std::size_t kNvMemPage = 64;

// Reads `length` bytes from `address`. 0 only when all were read, else -1
// (the buffer may then be partly overwritten).
int SysNvMemLoad(std::uint32_t address, void* buffer, std::size_t length);
// Writes `length` bytes, page by page, and only the pages whose bytes change;
// sleeps while the chip writes, so it is called from thread context only. 0
// on success, non-zero on failure. Each page's data is copied before the
// transfer starts.
int SysNvMemSave(std::uint32_t address, const void* data, std::size_t length);

// Port extensions for tests: the EEPROM image file and fault simulation.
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
