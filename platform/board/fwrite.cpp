// fwrite for the board's C library, in place of its own, which puts every
// byte through the stream's character macro. A fully buffered stream set up
// for writing (a socket's, standard output) takes whole blocks into its
// buffer; whatever else a stream needs (its set-up on the first write, a
// full buffer's flush, line and unbuffered streams) goes a byte at a time
// through fputc, as before.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {

std::size_t _fwrite_r(_reent*, const void* data, std::size_t size, std::size_t count,
                      FILE* stream) {
  if (size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  const std::size_t total = size * count;
  const auto* bytes = static_cast<const unsigned char*>(data);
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
