// Non-volatile memory: the 512-byte EEPROM image in a host file (file
// offset = EEPROM address, blank bytes 0xFF), reached through semihosting.
//
// The board keeps the image in RAM; a save writes the whole new image to
// "<image>.new" and renames it over the image (SYS_RENAME, the host's
// rename(2)), so a kill of qemu at any moment leaves the old image or the
// new one, never a torn record. A stale ".new" is overwritten by the next
// save. (Semihosting has no fsync: the guarantee covers a killed qemu, not
// a host that loses power.)
#include "torva/nvmem.h"

#include <cstring>

#include "../services/nvmem_guard.h"
#include "board.h"
#include "torva/port_extensions.h"

namespace {

constexpr std::size_t kPathMax = 240;
constexpr int kModeReadBinary = 1;   // "rb"
constexpr int kModeWriteBinary = 5;  // "wb"

char path[kPathMax + 1];
char new_path[kPathMax + 5];
unsigned char image[kNvMemSize];
bool open = false;

// The pages of [address, address + length) whose bytes differ in `next`.
std::uint32_t ChangedPages(const unsigned char* next, std::uint32_t address, std::size_t length) {
  std::uint32_t changed = 0;
  const std::size_t end = address + length;
  for (std::size_t page = address / kNvMemPage * kNvMemPage; page < end; page += kNvMemPage) {
    const std::size_t from = page > address ? page : address;
    const std::size_t to = page + kNvMemPage < end ? page + kNvMemPage : end;
    if (std::memcmp(image + from, next + from, to - from) != 0) ++changed;
  }
  return changed;
}

bool WriteImage(const unsigned char* data) {
  const int handle = board::semihost::Open(new_path, kModeWriteBinary);
  if (handle < 0) return false;
  const bool written = board::semihost::Write(handle, data, kNvMemSize) == 0;
  const bool closed = board::semihost::Close(handle) == 0;
  return written && closed && board::semihost::Rename(new_path, path) == 0;
}

}  // namespace

int SysNvMemOpen(const char* image_path) {
  open = false;
  if (image_path == nullptr || std::strlen(image_path) > kPathMax) return -1;
  std::strcpy(path, image_path);
  std::strcpy(new_path, image_path);
  std::strcat(new_path, ".new");
  std::memset(image, 0xFF, sizeof image);
  const int handle = board::semihost::Open(path, kModeReadBinary);
  std::size_t got = 0;
  if (handle >= 0) {
    long length = board::semihost::Length(handle);
    if (length > static_cast<long>(kNvMemSize)) length = kNvMemSize;
    if (length > 0) {
      const int missed = board::semihost::Read(handle, image, static_cast<std::size_t>(length));
      got = missed < 0 ? 0 : static_cast<std::size_t>(length - missed);
    }
    board::semihost::Close(handle);
    if (got < kNvMemSize) std::memset(image + got, 0xFF, kNvMemSize - got);
  }
  // A missing or short image is made whole (blank) at once, as the chip is.
  if (got < kNvMemSize && !WriteImage(image)) {
    board::semihost::Error("torva: cannot write the EEPROM image\n");
    return -1;
  }
  open = true;
  return 0;
}

int SysNvMemLoad(std::uint32_t address, void* buffer, std::size_t length) {
  if (!open || !services::NvMemMayLoad(address, length)) return -1;
  std::memcpy(buffer, image + address, length);
  return 0;
}

int SysNvMemSave(std::uint32_t address, const void* data, std::size_t length) {
  if (!open || !services::NvMemMaySave(address, length)) return -1;
  // Taken before the first wait: the save is of the data as it is now. The
  // new image is static, not on the caller's stack (the discovery thread
  // saves on 512 bytes); nothing hands the processor over while it is used.
  static unsigned char next[kNvMemSize];
  std::memcpy(next, image, sizeof next);
  std::memcpy(next + address, data, length);
  // Written only where its bytes change, as the chip's driver does: a peer
  // that repeats the same set request wears nothing out.
  const std::uint32_t pages = ChangedPages(next, address, length);
  if (pages == 0) return 0;
  if (!WriteImage(next)) return -1;
  std::memcpy(image, next, sizeof image);
  services::NvMemPagesWritten(pages);
  return 0;
}
