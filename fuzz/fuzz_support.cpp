/*
 * Supplies what surrounds the code under test and turns a broken expectation into an abort. Fields
 * come off the input through one shared position, so the order of the calls decides which bytes
 * mean what. A HeapCheck declared before everything that allocates is destroyed last, and so
 * measures the heap after the others have released their blocks. ApplyFaults switches allocation
 * failure on, and that destructor switches it off.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/mem_device.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"

namespace fuzz {

void InitHeap(std::size_t size) {
  static bool done = false;
  if (done) return;
  if (SysHeapInit(size) != 0) Fail("cannot create the heap");
  done = true;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

HeapCheck::HeapCheck() : before_(SysHeapInUse()) {}

HeapCheck::~HeapCheck() {
  SysHeapFailAfter(-1);
  const std::size_t after = SysHeapInUse();
  if (after != before_) {
    std::fprintf(stderr, "heap in use %zu before the run, %zu after\n", before_, after);
    Fail("heap blocks leaked");
  }
}

std::uint8_t Input::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

std::uint16_t Input::U16() {
  // The low byte gets its own statement because the operands of | have no fixed order of
  // evaluation: bytes 34 12 must give 0x1234.
  const std::uint16_t low = Byte();
  return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t Input::U32() {
  const std::uint32_t low = U16();
  return low | static_cast<std::uint32_t>(U16()) << 16;
}

std::string_view Input::Take(std::size_t count) {
  // pos_ never passes size_, so the subtraction cannot wrap. The returned view points into the
  // caller's bytes.
  count = std::min(count, size_ - pos_);
  std::string_view part(reinterpret_cast<const char*>(data_) + pos_, count);
  pos_ += count;
  return part;
}

Control ReadControl(Input& input) {
  const std::uint8_t bits = input.Byte();
  Control control;
  control.max_piece = bits & 0x0F;
  // The count byte is taken only when bit 7 is set: 83 05 gives pieces of up to 3 bytes and a
  // count of 5, while 03 leaves the next byte for the target.
  if ((bits & 0x80) != 0) control.fail_after = input.Byte();
  return control;
}

void ApplyFaults(const Control& control) { SysHeapFailAfter(control.fail_after); }

MemoryStream::MemoryStream(std::string_view input, int max_piece)
    : input_(input), max_piece_(max_piece) {
  cookie_io_functions_t io{};
  io.read = &MemoryStream::Read;
  io.write = &MemoryStream::Write;
  file_ = fopencookie(this, "r+", io);
  if (file_ == nullptr) Fail("fopencookie");
  // With a buffer, stdio would read ahead and consumed() would count bytes nobody had asked for.
  setvbuf(file_, nullptr, _IONBF, 0);
}

MemoryStream::~MemoryStream() { std::fclose(file_); }

const std::string& MemoryStream::output() {
  std::fflush(file_);
  return output_;
}

ssize_t MemoryStream::Read(void* cookie, char* buffer, size_t size) {
  auto* self = static_cast<MemoryStream*>(cookie);
  std::size_t n = std::min(size, self->input_.size() - self->pos_);
  if (self->max_piece_ > 0 && n > 0) {
    // The fixed starting state makes the cuts repeat for the same input. With max_piece 4 the
    // first step yields 16838 after the shift, and 16838 % 4 is 2, so at most 3 bytes go out.
    self->state_ = self->state_ * 1103515245u + 12345u;
    n = std::min<std::size_t>(n,
                              1 + (self->state_ >> 16) % static_cast<unsigned>(self->max_piece_));
  }
  std::memcpy(buffer, self->input_.data() + self->pos_, n);
  self->pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t MemoryStream::Write(void* cookie, const char* buffer, size_t size) {
  auto* self = static_cast<MemoryStream*>(cookie);
  // Bounded, so that a runaway writer shows as a failed check, not as memory
  // exhaustion of the fuzzer.
  if (self->output_.size() + size > (16u << 20)) Fail("more than 16 MiB written to a stream");
  self->output_.append(buffer, size);
  return static_cast<ssize_t>(size);
}

namespace memdev {

void Register() {
  if (!memdevice::Reset(false)) Fail("cannot register the memory device");
}

void Add(const std::string& name, std::string bytes, long reported) {
  memdevice::Add(name, std::move(bytes), reported);
}

int OpenFiles() { return memdevice::OpenFiles(); }

long ReportedLength(std::uint8_t choice, long real) {
  // For 100 real bytes the four choices report 100, 400, 50 and -1.
  switch (choice % 4) {
    case 0:
      return real;
    case 1:
      return real + 300;
    case 2:
      return real / 2;
    default:
      return -1;
  }
}

std::string_view Page::Covered() const {
  const long real = static_cast<long>(bytes.size());
  const long covered = reported < 0 ? real : std::min(reported, real);
  return std::string_view(bytes).substr(0, static_cast<std::size_t>(covered));
}

Page AddPage(Input& input, const std::string& name) {
  // This byte must be read before Rest(), which uses up the input.
  const std::uint8_t length_choice = input.Byte();
  Page page{std::string(input.Rest()), 0};
  page.reported = ReportedLength(length_choice, static_cast<long>(page.bytes.size()));
  Add(name, page.bytes, page.reported);
  return page;
}

void LimitOpens(long count) { memdevice::LimitOpens(count); }

}  // namespace memdev
}  // namespace fuzz
