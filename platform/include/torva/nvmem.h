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
