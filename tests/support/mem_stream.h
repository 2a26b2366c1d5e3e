// A memory-backed stream for tests: a real FILE* whose reads come from a
// byte string (optionally in pieces of random size, to exercise partial
// reads) and whose writes are collected.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

class MemStream {
 public:
  // `max_piece` > 0 cuts every read into pieces of 1..max_piece bytes,
  // chosen by a generator seeded with `seed`.
  explicit MemStream(std::string_view input = {}, std::size_t max_piece = 0,
                     unsigned seed = 1);
  ~MemStream();
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  FILE* file() const { return file_; }
  // Everything written so far (flushes the stream first).
  std::string output();
  // How many input bytes the stream has consumed.
  std::size_t consumed() const { return pos_; }

 private:
  static ssize_t Read(void* cookie, char* buffer, size_t size);
  static ssize_t Write(void* cookie, const char* buffer, size_t size);
  static int Close(void* cookie);

  std::string input_;
  std::string output_;
  std::size_t pos_ = 0;
  std::size_t max_piece_;
  unsigned state_;
  FILE* file_;
};
