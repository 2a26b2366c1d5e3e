// Non-volatile memory: the clock chip's 512-byte EEPROM as a file holding
// its raw image (file offset = EEPROM address, blank bytes 0xFF).
//
// A save writes page by page, each page with one pwrite followed by
// fdatasync, so after a crash or a kill every page holds either its old or its
// new contents. The file is locked for the life of the program: two instances
// on one image would overwrite each other's records.
#include "torva/nvmem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../services/nvmem_guard.h"
#include "torva/port_extensions.h"

namespace {

int image_fd = -1;

bool ReadAllAt(int fd, unsigned char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAllAt(int fd, const unsigned char* data, std::size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Brings a new or short image to the full size with blank bytes.
bool FillBlank(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  if (info.st_size >= static_cast<off_t>(kNvMemSize)) return true;
  unsigned char blank[kNvMemSize];
  std::memset(blank, 0xFF, sizeof blank);
  const auto from = static_cast<std::size_t>(info.st_size);
  return WriteAllAt(fd, blank + from, kNvMemSize - from, info.st_size) && fdatasync(fd) == 0;
}

}  // namespace

int SysNvMemOpen(const char* path) {
  if (image_fd >= 0) {
    close(image_fd);
    image_fd = -1;
  }
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "torva: cannot open the EEPROM image '%s': %s\n", path,
                 std::strerror(errno));
    return -1;
  }
  // flock locks belong to the open file, so even a second open in the same
  // process is refused.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      std::fprintf(stderr, "torva: the EEPROM image '%s' is in use by another instance\n", path);
    else
      std::fprintf(stderr, "torva: cannot lock the EEPROM image '%s': %s\n", path,
                   std::strerror(errno));
    close(fd);
    return -1;
  }
  if (!FillBlank(fd)) {
    std::fprintf(stderr, "torva: cannot write the EEPROM image '%s': %s\n", path,
                 std::strerror(errno));
    close(fd);
    return -1;
  }
  image_fd = fd;
  return 0;
}

int SysNvMemLoad(std::uint32_t address, void* buffer, std::size_t length) {
  if (image_fd < 0 || !services::NvMemMayLoad(address, length)) return -1;
  return ReadAllAt(image_fd, static_cast<unsigned char*>(buffer), length, address) ? 0 : -1;
}

int SysNvMemSave(std::uint32_t address, const void* data, std::size_t length) {
  if (image_fd < 0 || !services::NvMemMaySave(address, length)) return -1;
  // Taken before the first wait: other threads may change the record while
  // the chip writes, and the save must be of the record as it was now.
  unsigned char copy[kNvMemSize];
  std::memcpy(copy, data, length);
  std::size_t done = 0;
  while (done < length) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::size_t room = kNvMemPage - at % kNvMemPage;
    const std::size_t chunk = length - done < room ? length - done : room;
    // A page is written only where its bytes change, as the chip's driver
    // does: a peer that repeats the same set request wears nothing out.
    unsigned char stored[kNvMemPage];
    if (!ReadAllAt(image_fd, stored, chunk, at)) return -1;
    if (std::memcmp(stored, copy + done, chunk) != 0) {
      if (!WriteAllAt(image_fd, copy + done, chunk, at) || fdatasync(image_fd) != 0) return -1;
      services::NvMemPagesWritten(1);
    }
    done += chunk;
  }
  return 0;
}
