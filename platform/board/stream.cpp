// Streams are newlib's own FILE*: its stdio calls the system calls below
// (_open, _read, _write, _close, ...), which route each descriptor to a
// FileRecord of the device registry. newlib's allocations (FILE records,
// the glue that holds them) go to the platform heap; its _sbrk always fails,
// so nothing in the image allocates behind the heap's back.
//
// Descriptors 0 to 2 are the standard streams, 3 to 7 the kStreamSlots
// streams of _fdopen. A socket stream is fully buffered in one 1460-byte
// segment from the heap, so a response leaves in segments with the flush.
// That buffer comes only once the stream's first read has returned: until
// then the stream reads into a small buffer of its slot, so a connection
// whose client sends nothing holds no segment buffer. The first read's bytes
// stay where they were read until taken; the next read and every write use
// the segment buffer. A stream written before it is ever read writes through
// the small buffer (the firmware always reads the request first).
// Standard output reopened on a device is buffered like a UART's transmit
// buffer: it goes out when the idle thread runs, when it is full, and before
// any raw console write (a panic); the C library flushes it at exit. The
// other standard streams reopened on a device are unbuffered.
#include "torva/stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "board_internal.h"
#include "torva/heap.h"

// POSIX names of newlib's stdio, which a strict C++ build does not declare.
extern "C" FILE* fdopen(int fd, const char* mode);
extern "C" int fileno(FILE* stream);

namespace {

constexpr int kStandardStreams = 3;
constexpr int kDescriptors = kStandardStreams + kStreamSlots;
constexpr std::size_t kStreamBuffer = 1460;  // one Ethernet TCP segment's payload
constexpr std::size_t kFirstRead = 128;      // a scripted client's request head whole
constexpr std::size_t kOutputBuffer = 256;   // a few console lines

struct Descriptor {
  bool in_use;
  bool owns_file;  // opened by _open (freopen); _fdopen's handle stays open
  FileRecord* file;
  char* buffer;   // a slot stream's buffer, from the heap
  FILE* waiting;  // a slot stream still on its first-read buffer
};

char first_reads[kStreamSlots][kFirstRead];

// stdin has no device, stdout writes to the UART and stderr to the host's
// standard error until the firmware reopens them.
Descriptor descriptors[kDescriptors] = {{true, false, nullptr, nullptr, nullptr},
                                        {true, false, nullptr, nullptr, nullptr},
                                        {true, false, nullptr, nullptr, nullptr}};

Descriptor* Lookup(int fd) {
  if (fd < 0 || fd >= kDescriptors || !descriptors[fd].in_use) return nullptr;
  return &descriptors[fd];
}

[[gnu::always_inline]] inline int Allocate(int from, int to, FileRecord* file, bool owns) {
  for (int fd = from; fd < to; ++fd) {
    if (!descriptors[fd].in_use) {
      descriptors[fd] = Descriptor{true, owns, file, nullptr, nullptr};
      return fd;
    }
  }
  return -1;
}

bool ValidHandle(FileRecord* file) {
  return file != nullptr && file != kInvalidFile && file->device != nullptr;
}

bool IsStandard(FILE* stream) { return stream == stdin || stream == stdout || stream == stderr; }

// newlib's malloc names: an 8-byte prefix keeps each block's size for
// realloc and the payload on the heap's 8-byte alignment.
constexpr std::size_t kPrefix = 8;

void* Allocate(std::size_t size) {
  if (size > ~std::size_t{0} - kPrefix) return nullptr;
  auto* block = static_cast<unsigned char*>(SysHeapAlloc(size + kPrefix));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kPrefix;
}

void Release(void* payload) {
  if (payload != nullptr) SysHeapFree(static_cast<unsigned char*>(payload) - kPrefix);
}

void* Resize(void* payload, std::size_t size) {
  if (payload == nullptr) return Allocate(size);
  if (size == 0) {
    Release(payload);
    return nullptr;
  }
  std::size_t old_size;
  std::memcpy(&old_size, static_cast<unsigned char*>(payload) - kPrefix, sizeof old_size);
  void* grown = Allocate(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, payload, old_size < size ? old_size : size);
  Release(payload);
  return grown;
}

// The standard streams before they are reopened on a device: stdout to the
// UART, stderr to the host. Apart, so the buffer is not on every write's
// frame (a service thread writes on 1024 bytes of stack).
[[gnu::noinline]] int WriteUnopened(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  if (fd == 1) {
    board::ConsoleWriteUnbuffered(bytes, size);  // nothing buffered yet
    return static_cast<int>(size);
  }
  char text[25];  // the host's write takes text with a NUL
  for (std::size_t at = 0; fd == 2 && at < size; at += sizeof text - 1) {
    const std::size_t n = size - at < sizeof text - 1 ? size - at : sizeof text - 1;
    std::memcpy(text, bytes + at, n);
    text[n] = '\0';
    board::semihost::Error(text);
  }
  return static_cast<int>(size);
}

// The segment buffer after the stream's first read. newlib's refill has
// pointed _p at the bytes just read and takes them from there; only the
// buffer the next refill and the first write start from changes. Apart, so
// the read's frame stays small. Without memory the next read tries again.
[[gnu::noinline]] void TakeSegmentBuffer(Descriptor& d) {
  auto* buffer = static_cast<unsigned char*>(SysHeapAlloc(kStreamBuffer));
  if (buffer == nullptr) return;
  d.buffer = reinterpret_cast<char*>(buffer);
  d.waiting->_bf._base = buffer;
  d.waiting->_bf._size = static_cast<int>(kStreamBuffer);
  d.waiting = nullptr;
}

// Standard output's buffer, taken once and kept across reopening.
char* output_buffer = nullptr;

// newlib takes its FILE records from the heap four at a time and keeps them
// for reuse. Taking one for every slot once at start-up puts them in the
// heap at rest instead of in the cost of whichever connection first needs
// another block.
void ReserveStreamRecords() {
  FILE* streams[kStreamSlots] = {};
  for (FILE*& stream : streams) {
    const int fd = Allocate(kStandardStreams, kDescriptors, nullptr, false);
    if (fd < 0) break;
    stream = fdopen(fd, "r");
    if (stream == nullptr) {
      descriptors[fd] = Descriptor{};
      break;
    }
  }
  for (FILE* stream : streams) {
    if (stream != nullptr) fclose(stream);
  }
}

// The threads never give the processor up inside the C library on this
// board, so when the idle thread runs no write to the stream is under way.
// The drain, not fflush(): fflush's walk of every stream would put stream
// closes and their network output on the idle thread's 512 bytes.
void FlushStandardOutput() { board::StandardOutputDrain(); }

}  // namespace

void board::StandardOutputDrain() {
  if (output_buffer == nullptr ||
      stdout->_bf._base != reinterpret_cast<unsigned char*>(output_buffer))
    return;
  unsigned char* const base = stdout->_bf._base;
  const int pending = static_cast<int>(stdout->_p - base);
  if (pending <= 0) return;  // nothing written since the last flush
  stdout->_p = base;
  stdout->_w = stdout->_bf._size;
  const Descriptor* d = Lookup(stdout->_file);  // not fileno(): it may set up the streams
  if (d != nullptr && d->file != nullptr) _write(d->file, base, pending);
}

// --- newlib's system calls ---------------------------------------------------

extern "C" {

int _open(const char* path, int flags, int) {
  const int access = flags & 3;  // O_RDONLY 0, O_WRONLY 1, O_RDWR 2
  FileRecord* file = _open(path, kOpenMode | access);
  if (!ValidHandle(file)) return -1;  // errno set by the device or the registry
  const int fd = Allocate(0, kDescriptors, file, true);
  if (fd < 0) {
    _close(file);
    errno = EMFILE;
  }
  return fd;
}

int _close(int fd) {
  Descriptor* d = Lookup(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  FileRecord* file = d->file;
  const bool owns = d->owns_file;
  if (d->buffer != nullptr) SysHeapFree(d->buffer);
  *d = Descriptor{};
  return owns && file != nullptr ? _close(file) : 0;
}

int _read(int fd, void* buffer, std::size_t size) {
  Descriptor* d = Lookup(fd);
  if (d == nullptr || d->file == nullptr) {
    errno = EBADF;
    return -1;
  }
  const int n = _read(d->file, buffer, size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size));
  if (d->waiting != nullptr) TakeSegmentBuffer(*d);
  return n;
}

// The C library takes a short write as an error, so this writes everything.
int _write(int fd, const void* data, std::size_t size) {
  Descriptor* d = Lookup(fd);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (d->file == nullptr) return WriteUnopened(fd, data, size);
  // newlib writes the rest of a short write again itself, so this is a tail
  // call: no frame of its own under a service thread's formatted write.
  return _write(d->file, data, size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size));
}

// Device streams cannot seek; newlib's own seeks (an fflush of a read
// stream) accept that.
int _lseek(int, int, int) {
  errno = ESPIPE;
  return -1;
}

int _fstat(int fd, struct stat* info) {
  if (Lookup(fd) == nullptr) {
    errno = EBADF;
    return -1;
  }
  std::memset(info, 0, sizeof *info);
  info->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int fd) { return fd >= 0 && fd < kStandardStreams ? 1 : 0; }

int _fcntl(int fd, int, int) { return Lookup(fd) != nullptr ? 2 /* O_RDWR */ : -1; }

void* _sbrk(std::ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

int _getpid() { return 1; }
int _kill(int, int) {
  errno = EINVAL;
  return -1;
}
[[noreturn]] void _exit(int status) { board::semihost::Exit(status); }

void* malloc(std::size_t size) { return Allocate(size); }
void free(void* p) { Release(p); }
void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > ~std::size_t{0} / size) return nullptr;
  void* p = Allocate(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}
void* realloc(void* p, std::size_t size) { return Resize(p, size); }
void* _malloc_r(_reent*, std::size_t size) { return Allocate(size); }
void _free_r(_reent*, void* p) { Release(p); }
void* _calloc_r(_reent*, std::size_t count, std::size_t size) { return calloc(count, size); }
void* _realloc_r(_reent*, void* p, std::size_t size) { return Resize(p, size); }

}  // extern "C"

// --- the contract's streams --------------------------------------------------

FILE* _fdopen(FileRecord* file, const char* mode) {
  if (!ValidHandle(file) || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = Allocate(kStandardStreams, kDescriptors, file, false);
  if (fd < 0) {
    errno = EMFILE;
    return nullptr;
  }
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    descriptors[fd] = Descriptor{};
    errno = ENOMEM;
    return nullptr;
  }
  descriptors[fd].waiting = stream;
  // What setvbuf(_IOFBF) does to a fresh stream, without its flush and its
  // look at the device.
  auto* first = reinterpret_cast<unsigned char*>(first_reads[fd - kStandardStreams]);
  stream->_bf._base = stream->_p = first;
  stream->_bf._size = static_cast<int>(kFirstRead);
  stream->_flags |= __SNPT;
  // A stream that cannot read waits for nothing.
  if (mode[0] != 'r' && std::strchr(mode, '+') == nullptr) {
    TakeSegmentBuffer(descriptors[fd]);
    stream->_p = stream->_bf._base;
  }
  return stream;
}

FileRecord* _fileno(FILE* stream) {
  const Descriptor* d = stream != nullptr ? Lookup(fileno(stream)) : nullptr;
  if (d == nullptr || d->file == nullptr) {
    errno = EBADF;
    return kInvalidFile;
  }
  return d->file;
}

FILE* _freopen(const char* path, const char* mode, FILE* stream) {
  if (path == nullptr || mode == nullptr || stream == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!IsStandard(stream)) {
    // A slot stream: a fresh slot stream on the new file.
    const Descriptor* d = Lookup(fileno(stream));
    if (d == nullptr) {
      errno = EINVAL;
      return nullptr;
    }
    FileRecord* file = _open(path, kOpenMode | (mode[0] == 'r' && !std::strchr(mode, '+') ? 0 : 2));
    if (!ValidHandle(file)) return nullptr;
    fclose(stream);
    return _fdopen(file, mode);
  }
  FILE* opened = freopen(path, mode, stream);
  if (opened == nullptr) return nullptr;
  if (opened == stdout && output_buffer == nullptr) {
    ReserveStreamRecords();
    output_buffer = static_cast<char*>(SysHeapAlloc(kOutputBuffer));
    if (output_buffer != nullptr && !board::IdleHookAdd(FlushStandardOutput)) {
      SysHeapFree(output_buffer);
      output_buffer = nullptr;
    }
  }
  if (opened == stdout && output_buffer != nullptr)
    setvbuf(opened, output_buffer, _IOFBF, kOutputBuffer);
  else
    setvbuf(opened, nullptr, _IONBF, 0);
  return opened;
}
