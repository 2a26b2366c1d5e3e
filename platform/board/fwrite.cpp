// fwrite for the board's C library, in place of its own, which puts every
// byte through the stream's character macro. A fully buffered stream set up
// for writing (a socket's, standard output) takes whole blocks into its
// buffer; whatever else a stream needs (its set-up on the first write, a
// full buffer's flush, line and unbuffered streams) goes a byte at a time
// through fputc, as before.
//
// A block of the image's constants (a built-in file's body) written to a
// socket's stream is not copied at all: what the stream holds goes first,
// then lwIP sends the block from where it lies.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board_internal.h"
#include "torva/stream.h"

namespace {

// Below this a block is copied into the stream's buffer: lending it costs
// lwIP a pbuf and a piece of a segment more than the copy saves.
constexpr std::size_t kLendAtLeast = 256;

// 1: the block went to the socket; -1: it failed there (the stream marked);
// 0: the stream is no socket's, or not set up for it.
int WriteLent(const unsigned char* bytes, std::size_t total, FILE* stream) {
  if ((stream->_flags & (__SWR | __SLBF | __SNBF)) != __SWR || stream->_bf._base == nullptr ||
      total > 0x7FFFFFFF)
    return 0;
  FileRecord* file = _fileno(stream);
  unsigned char* const base = stream->_bf._base;
  const int held = static_cast<int>(stream->_p - base);
  const int taken = board::SocketWriteLent(file, base, held, bytes, static_cast<int>(total));
  if (taken == -2) return 0;
  stream->_p = base;
  stream->_w = stream->_bf._size;
  if (taken == static_cast<int>(total)) return 1;
  stream->_flags |= __SERR;
  return -1;
}

}  // namespace

extern "C" {

std::size_t _fwrite_r(_reent*, const void* data, std::size_t size, std::size_t count,
                      FILE* stream) {
  if (size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  const std::size_t total = size * count;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (total >= kLendAtLeast && board::InReadOnlyImage(bytes, total)) {
    const int lent = WriteLent(bytes, total, stream);
    if (lent != 0) return lent > 0 ? count : 0;
  }
  std::size_t done = 0;
  while (done < total) {
    const bool blocks = (stream->_flags & (__SWR | __SLBF | __SNBF)) == __SWR &&
                        stream->_bf._base != nullptr && stream->_w > 0;
    if (blocks) {
      const std::size_t room = static_cast<std::size_t>(stream->_w);
      const std::size_t n = total - done < room ? total - done : room;
      std::memcpy(stream->_p, bytes + done, n);
      stream->_p += n;
      stream->_w -= static_cast<int>(n);
      done += n;
    } else if (std::fputc(bytes[done], stream) != EOF) {
      ++done;
    } else {
      break;
    }
  }
  return done / size;
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
  return _fwrite_r(_REENT, data, size, count, stream);
}

}  // extern "C"
