// Standard I/O on devices: a stream is a C FILE* (fopencookie) whose reads
// and writes go to the device through its FileRecord.
//
// Streams opened with _fdopen (sockets) are fully buffered, so a response is
// collected into segments and leaves with the flush or when the buffer is
// full. As on the device, the segment buffer (one block of the platform
// heap) comes only once the stream's first read has returned: until then the
// stream reads into a small buffer of its slot, so a connection whose client
// sends nothing holds none of the heap. A stream written before it is ever
// read writes through the small buffer. The C library keeps one buffer for
// both directions and, when a
// stream turns from reading to writing or is flushed with input still
// buffered, seeks back over the bytes it read ahead but did not hand out. The
// stream keeps a copy of the last bytes it delivered so such a seek gives
// them back: unread request bytes are never lost to a write.
//
// The standard streams reopened with _freopen (the console) are unbuffered,
// so each printf reaches the device whole.
#include "torva/stream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "port_io.h"
#include "torva/heap.h"

namespace {

// One Ethernet TCP segment's payload.
constexpr std::size_t kStreamBuffer = 1460;
constexpr std::size_t kFirstRead = 128;  // a scripted client's request head whole

struct Stream {
  FILE* file;
  FileRecord* handle;
  char* buffer;  // the C library's buffer, or null when unbuffered
  char* kept;    // the bytes the last device read delivered
  std::size_t kept_capacity;
  std::size_t kept_length;
  std::size_t kept_cursor;  // [cursor, length) was given back and is read next
  std::int64_t position;    // bytes delivered so far
  void* block;              // a slot's segment buffer and its copy, from the heap
  bool waiting;             // a slot stream still on its first-read buffer
};

// A slot stream's record and its first-read buffers live with the slot.
struct Slot {
  bool in_use;
  Stream stream;
  char first[kFirstRead];
  char first_kept[kFirstRead];
};

Slot slots[kStreamSlots];
Stream* standard[3];  // stdin, stdout, stderr once reopened on a device (host memory)

void Remember(Stream& s, const char* data, std::size_t length) {
  if (s.kept_capacity == 0) return;
  const std::size_t keep = length < s.kept_capacity ? length : s.kept_capacity;
  std::memcpy(s.kept, data + (length - keep), keep);
  s.kept_length = keep;
  s.kept_cursor = keep;
}

// The segment buffer after a slot stream's first read into its small one
// (the C library's refill, which set every pointer to the buffer's start and
// adds the count when this returns). Without memory the next read tries again.
void TakeSegmentBuffer(Stream& s, std::size_t length) {
  void* block = SysHeapAlloc(2 * kStreamBuffer);
  if (block == nullptr) return;
  auto* buffer = static_cast<char*>(block);
  std::memcpy(buffer, s.buffer, length);
  FILE* f = s.file;
  f->_IO_buf_base = f->_IO_read_base = f->_IO_read_ptr = f->_IO_read_end = buffer;
  f->_IO_write_base = f->_IO_write_ptr = f->_IO_write_end = buffer;
  f->_IO_buf_end = buffer + kStreamBuffer;
  s.block = block;
  s.buffer = buffer;
  s.kept = buffer + kStreamBuffer;
  s.kept_capacity = kStreamBuffer;
  s.waiting = false;
}

ssize_t StreamRead(void* cookie, char* buffer, std::size_t size) {
  Stream& s = *static_cast<Stream*>(cookie);
  if (s.kept_cursor < s.kept_length) {
    std::size_t n = s.kept_length - s.kept_cursor;
    if (n > size) n = size;
    std::memcpy(buffer, s.kept + s.kept_cursor, n);
    s.kept_cursor += n;
    s.position += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
  }
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int n = _read(s.handle, buffer, want);
  if (s.waiting && buffer == s.buffer && s.file->_IO_read_end == buffer) {
    TakeSegmentBuffer(s, n > 0 ? static_cast<std::size_t>(n) : 0);
    buffer = s.buffer;
  }
  if (n < 0) return -1;
  Remember(s, buffer, static_cast<std::size_t>(n));
  s.position += n;
  return n;
}

// The C library takes a short write as an error, so this writes everything.
// When it hands over its whole buffer it is making room in the middle of a
// write (or, rarely, flushing a buffer that is exactly full): a socket takes
// every write as "more follows" and sends it with what comes next or with
// the close, so the two may join.
ssize_t StreamWrite(void* cookie, const char* data, std::size_t size) {
  Stream& s = *static_cast<Stream*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    const int n = _write(s.handle, data + done, chunk);
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Only the C library's own seeks arrive here: "where am I" and "take back
// the last bytes". Anything else is not possible on a device stream.
int StreamSeek(void* cookie, off64_t* offset, int whence) {
  Stream& s = *static_cast<Stream*>(cookie);
  if (whence == SEEK_CUR && *offset <= 0 && static_cast<std::uint64_t>(-*offset) <= s.kept_cursor) {
    s.kept_cursor -= static_cast<std::size_t>(-*offset);
    s.position += *offset;
    *offset = s.position;
    return 0;
  }
  errno = ESPIPE;
  return -1;
}

int SlotClose(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  if (s->block != nullptr) SysHeapFree(s->block);
  for (Slot& slot : slots) {
    if (&slot.stream == s) slot.in_use = false;
  }
  return 0;
}

int StandardClose(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  for (Stream*& standard_stream : standard) {
    if (standard_stream == s) standard_stream = nullptr;
  }
  delete s;
  return 0;
}

bool ValidMode(const char* mode) {
  return mode != nullptr && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a');
}

bool ValidHandle(FileRecord* file) {
  return file != nullptr && file != kInvalidFile && file->device != nullptr;
}

FILE* OpenCookie(Stream& s, const char* mode, cookie_close_function_t* close) {
  cookie_io_functions_t io{};
  io.read = StreamRead;
  io.write = StreamWrite;
  io.seek = StreamSeek;
  io.close = close;
  return fopencookie(&s, mode, io);
}

FILE* OpenSlot(FileRecord* file, const char* mode) {
  if (!ValidHandle(file) || !ValidMode(mode)) {
    errno = EINVAL;
    return nullptr;
  }
  Slot* slot = nullptr;
  for (Slot& candidate : slots) {
    if (!candidate.in_use) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  Stream* s = &slot->stream;
  *s = Stream{};
  s->handle = file;
  s->buffer = slot->first;
  s->kept = slot->first_kept;
  s->kept_capacity = kFirstRead;
  s->waiting = true;
  s->file = OpenCookie(*s, mode, SlotClose);
  if (s->file == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  setvbuf(s->file, s->buffer, _IOFBF, kFirstRead);
  slot->in_use = true;
  // A stream that cannot read waits for nothing.
  if (mode[0] != 'r' && std::strchr(mode, '+') == nullptr) TakeSegmentBuffer(*s, 0);
  return s->file;
}

int StandardIndex(FILE* stream) {
  if (stream == stdin) return 0;
  if (stream == stdout) return 1;
  if (stream == stderr) return 2;
  return -1;
}

// The device's open mode: its binary flag and the access asked for.
int DeviceMode(const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  const int access = update ? 2 : (mode[0] == 'r' ? 0 : 1);
  return kOpenMode | access;
}

}  // namespace

FILE* _fdopen(FileRecord* file, const char* mode) { return OpenSlot(file, mode); }

FileRecord* _fileno(FILE* stream) {
  if (stream != nullptr) {
    for (const Slot& slot : slots) {
      if (slot.in_use && slot.stream.file == stream) return slot.stream.handle;
    }
    for (const Stream* s : standard) {
      if (s != nullptr && s->file == stream) return s->handle;
    }
  }
  errno = EBADF;
  return kInvalidFile;
}

FILE* _freopen(const char* path, const char* mode, FILE* stream) {
  if (path == nullptr || !ValidMode(mode) || stream == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int index = StandardIndex(stream);
  bool is_slot = false;
  for (const Slot& slot : slots) is_slot = is_slot || (slot.in_use && slot.stream.file == stream);
  if (index < 0 && !is_slot) {
    errno = EINVAL;
    return nullptr;
  }
  FileRecord* file = _open(path, DeviceMode(mode));
  if (file == kInvalidFile || file == nullptr) return nullptr;

  if (is_slot) {
    fclose(stream);
    return OpenSlot(file, mode);
  }
  // A standard stream reopened on a device is a new unbuffered cookie
  // stream; one that was already reopened is closed once it is replaced.
  auto* fresh = new (std::nothrow) Stream{};
  if (fresh == nullptr) return nullptr;
  fresh->handle = file;
  FILE* opened = OpenCookie(*fresh, mode, StandardClose);
  if (opened == nullptr) {
    delete fresh;
    return nullptr;
  }
  fresh->file = opened;
  setvbuf(opened, nullptr, _IONBF, 0);
  std::fflush(stream);
  Stream* previous = standard[index];
  standard[index] = fresh;
  switch (index) {
    case 0:
      stdin = opened;
      break;
    case 1:
      stdout = opened;
      break;
    default:
      stderr = opened;
      break;
  }
  if (previous != nullptr) std::fclose(previous->file);
  return opened;
}

namespace host {

int StreamSlotsInUse() {
  int used = 0;
  for (const Slot& slot : slots) used += slot.in_use ? 1 : 0;
  return used;
}

}  // namespace host
