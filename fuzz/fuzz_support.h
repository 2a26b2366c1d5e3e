// Shared pieces of the fuzz targets: the firmware heap with a leak check, a
// reader that takes fields off the front of the fuzzer's input, a memory
// stream standing in for a connection, and a memory file device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/mem_device.h"

namespace fuzz {

// Creates the firmware heap once per process.
void InitHeap(std::size_t size = 128 * 1024);

// Stops the process with a message: the fuzzer records the input.
[[noreturn]] void Fail(const char* what);
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Notes the heap in use on entry and aborts when a block is still held on
// exit. Also ends any allocation failure injection of the run.
class HeapCheck {
 public:
  HeapCheck();
  ~HeapCheck();
  HeapCheck(const HeapCheck&) = delete;
  HeapCheck& operator=(const HeapCheck&) = delete;

 private:
  std::size_t before_;
};

// Takes fields off the front of the input; past the end every field is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte();
  std::uint16_t U16();
  std::uint32_t U32();
  std::string_view Take(std::size_t count);
  std::string_view Rest() { return Take(size_ - pos_); }
  std::size_t left() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A control byte that the seeds of most targets start with: bit 7 turns on
// allocation failure after `Byte()` more allocations (taken from the input),
// bits 0..3 cut every stream read into pieces of at most that many bytes
// (0: whole).
struct Control {
  int max_piece = 0;
  long fail_after = -1;
};
Control ReadControl(Input& input);
// Starts the allocation failure the control asked for.
void ApplyFaults(const Control& control);

// An unbuffered FILE* (as the firmware's streams are) that reads `input`,
// in pieces when asked, and collects what is written.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view input, int max_piece = 0);
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  FILE* file() const { return file_; }
  const std::string& output();
  std::size_t consumed() const { return pos_; }

 private:
  static ssize_t Read(void* cookie, char* buffer, size_t size);
  static ssize_t Write(void* cookie, const char* buffer, size_t size);

  std::string_view input_;
  std::string output_;
  std::size_t pos_ = 0;
  int max_piece_;
  unsigned state_ = 1;
  FILE* file_;
};

// The file device "MEM" (tests/support/mem_device.h): files held by the
// harness; open-file records come from the firmware heap, so an unclosed
// file fails the leak check too.
namespace memdev {
using memdevice::kPrefix;
// Registers the device (once, at the target's start; records of opens and
// reads are not kept).
void Register();
// `reported` is what _filelength says; -2 means the real size.
void Add(const std::string& name, std::string bytes, long reported = -2);
int OpenFiles();
// What _filelength reports for a page of `real` bytes, chosen by an input
// byte: the truth, too long, too short, or unknown (-1).
long ReportedLength(std::uint8_t choice, long real);
// A page made of the rest of the input after one byte that chooses the
// length _filelength reports for it (ReportedLength), added as `name`.
struct Page {
  std::string bytes;
  long reported;
  // What a run over the reported length covers.
  std::string_view Covered() const;
};
Page AddPage(Input& input, const std::string& name);
// From now on only `count` more opens succeed (negative: no limit). A page
// that includes itself several times does work exponential in the nesting
// depth; the budget keeps such a run short.
void LimitOpens(long count);
}  // namespace memdev

}  // namespace fuzz
