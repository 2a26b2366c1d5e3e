// The "UROM" device: opens the built-in files of the constant table by name
// and reads and seeks in them. Nothing is ever written.
#include "fs/uromfs.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "torva/heap.h"

DeviceRecord devUrom = {
    .next = nullptr,
    .name = "UROM",
    .type = 1,
    .base = 0,
    .irq = 0,
    .interface_block = nullptr,
    .driver_block = nullptr,
    .init = nullptr,
    .ioctl = UromIOCtl,
    .read = UromRead,
    .write = UromWrite,
    .open = UromOpen,
    .close = UromClose,
    .size = UromSize,
};

namespace {

const RomEntry* FindEntry(const char* name) {
  if (name == nullptr) return nullptr;
  for (const RomEntry* entry = romEntryList; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

RomCursor* CursorOf(FileRecord* file) {
  if (file == nullptr || file == kInvalidFile) return nullptr;
  return static_cast<RomCursor*>(file->control);
}

// True when the position moved; a target outside 0..size changes nothing.
bool Seek(const SeekRequest& request) {
  RomCursor* cursor = CursorOf(request.file);
  if (cursor == nullptr || request.position == nullptr) return false;
  const std::uint32_t size = cursor->entry->size;
  std::uint32_t base = 0;
  if (request.origin == kSeekCur) base = static_cast<std::uint32_t>(cursor->position);
  if (request.origin == kSeekEnd) base = size;
  // The base lies in 0..size, so the offset may go back by up to base and on
  // by up to size - base; compared so, no sum can overflow.
  const auto offset = static_cast<std::uint32_t>(*request.position);
  if (*request.position < 0 ? 0U - offset > base : offset > size - base) return false;
  cursor->position = static_cast<std::int32_t>(base + offset);
  *request.position = cursor->position;
  return true;
}

// Up to `size` bytes from the cursor on, left in place at *bytes; the cursor
// moves past them. Their count, or -1 with errno for no open file or a
// negative size, which asks for nothing: taken as unsigned it would ask for
// the whole rest of the file and overrun a caller's buffer.
int Take(FileRecord* file, const unsigned char** bytes, int size) {
  RomCursor* cursor = CursorOf(file);
  if (cursor == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  const std::uint32_t position = static_cast<std::uint32_t>(cursor->position);
  const std::uint32_t remaining = cursor->entry->size - position;
  const std::uint32_t wanted = static_cast<std::uint32_t>(size);
  const std::uint32_t count = wanted < remaining ? wanted : remaining;
  *bytes = cursor->entry->data + position;
  cursor->position += static_cast<std::int32_t>(count);
  return static_cast<int>(count);
}

}  // namespace

FileRecord* UromOpen(DeviceRecord* device, const char* name, int /*mode*/, int /*access*/) {
  HeapOwned<FileRecord> file(static_cast<FileRecord*>(SysHeapAlloc(sizeof(FileRecord))));
  if (!file) {
    errno = ENOMEM;
    return kInvalidFile;
  }
  const RomEntry* entry = FindEntry(name);
  if (entry == nullptr) {
    errno = ENOENT;
    return kInvalidFile;
  }
  HeapOwned<RomCursor> cursor(static_cast<RomCursor*>(SysHeapAllocClear(sizeof(RomCursor))));
  if (!cursor) {
    errno = ENOMEM;
    return kInvalidFile;
  }
  cursor.get()->entry = entry;

  FileRecord* record = file.get();
  record->next = nullptr;
  record->device = device;
  record->control = cursor.release();
  return file.release();
}

int UromRead(FileRecord* file, void* buffer, int size) {
  const unsigned char* bytes;
  const int count = Take(file, &bytes, size);
  if (count > 0) std::memcpy(buffer, bytes, static_cast<std::size_t>(count));
  return count;
}

int UromReadInPlace(FileRecord* file, const unsigned char** bytes, int size) {
  if (file == nullptr || file == kInvalidFile || file->device == nullptr ||
      file->device->read != UromRead)
    return -1;
  return Take(file, bytes, size);
}

int UromWrite(FileRecord* /*file*/, const void* /*buffer*/, int /*size*/) { return -1; }

int UromClose(FileRecord* file) {
  if (file == nullptr || file == kInvalidFile) return 0;
  if (file->control != nullptr) SysHeapFree(file->control);
  SysHeapFree(file);
  return 0;
}

long UromSize(FileRecord* file) {
  RomCursor* cursor = CursorOf(file);
  if (cursor == nullptr) {
    errno = EBADF;
    return -1;
  }
  return static_cast<long>(cursor->entry->size);
}

// The platform's seek reads a non-zero result as "carried out", so a seek
// that moved answers -1 and one that was refused 0; a refused seek then
// fails in _seek instead of passing for done. Other requests answer -1.
int UromIOCtl(DeviceRecord* /*device*/, int code, void* argument) {
  if (code != kIoctlSeek) return -1;
  const bool moved = argument != nullptr && Seek(*static_cast<const SeekRequest*>(argument));
  return moved ? -1 : 0;
}
