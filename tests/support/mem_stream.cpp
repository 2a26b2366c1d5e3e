/*
 * Puts a FILE* over two strings with fopencookie. The object itself is the cookie, so the static
 * callbacks reach its buffers through its address, which must stay the same while the stream is
 * open. Closing the stream frees nothing of the object.
 */
#include "support/mem_stream.h"

#include <algorithm>
#include <cstring>

MemStream::MemStream(std::string_view input, std::size_t max_piece, unsigned seed)
    : input_(input), max_piece_(max_piece), state_(seed ? seed : 1) {
  cookie_io_functions_t io{};
  io.read = &MemStream::Read;
  io.write = &MemStream::Write;
  io.close = &MemStream::Close;
  file_ = fopencookie(this, "r+", io);
  // Unbuffered, like the firmware's streams: every write reaches the device
  // and a read never takes more than asked.
  setvbuf(file_, nullptr, _IONBF, 0);
}

MemStream::~MemStream() {
  if (file_ != nullptr) fclose(file_);
}

std::string MemStream::output() {
  fflush(file_);
  return output_;
}

ssize_t MemStream::Read(void* cookie, char* buffer, size_t size) {
  auto* self = static_cast<MemStream*>(cookie);
  std::size_t n = std::min(size, self->input_.size() - self->pos_);
  if (self->max_piece_ > 0 && n > 0) {
    self->state_ = self->state_ * 1103515245u + 12345u;
    // With max_piece_ 4 the remainder is 0 to 3, so a piece is 1 to 4 bytes; a 0 would read as end
    // of file.
    n = std::min(n, 1 + (self->state_ >> 16) % self->max_piece_);
  }
  std::memcpy(buffer, self->input_.data() + self->pos_, n);
  self->pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t MemStream::Write(void* cookie, const char* buffer, size_t size) {
  static_cast<MemStream*>(cookie)->output_.append(buffer, size);
  return static_cast<ssize_t>(size);
}

int MemStream::Close(void*) { return 0; }
