// The read-only file store: the built-in file table and the "UROM" device
// that opens and reads it.
#pragma once

#include <cstdint>

#include "torva/device.h"

struct RomEntry {
  const RomEntry* next;  // null for the last entry
  const char* name;      // relative, no leading slash, e.g. "index.html"
  std::uint32_t size;
  const unsigned char* data;  // `size` bytes, not terminated
};

// The generated table's head (the highest-numbered entry).
extern const RomEntry* const romEntryList;

// One open file's state.
struct RomCursor {
  const RomEntry* entry;
  std::int32_t position;  // 0 <= position <= entry->size
};

extern DeviceRecord devUrom;

FileRecord* UromOpen(DeviceRecord* device, const char* name, int mode, int access);
int UromRead(FileRecord* file, void* buffer, int size);
int UromWrite(FileRecord* file, const void* buffer, int size);
int UromClose(FileRecord* file);
long UromSize(FileRecord* file);
int UromIOCtl(DeviceRecord* device, int code, void* argument);

// What UromRead would copy, in place: up to `size` bytes from the cursor on
// are left at *bytes, in the table, and the cursor moves past them. Returns
// their count (0 at the end of the file), or -1 where UromRead fails and
// when `file` is no file of this device, whose bytes then have to be read.
int UromReadInPlace(FileRecord* file, const unsigned char** bytes, int size);
