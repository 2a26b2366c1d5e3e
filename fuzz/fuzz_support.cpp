#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "torva/device.h"
#include "torva/heap.h"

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
  const std::uint16_t low = Byte();
  return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t Input::U32() {
  const std::uint32_t low = U16();
  return low | static_cast<std::uint32_t>(U16()) << 16;
}

std::string_view Input::Take(std::size_t count) {
  count = std::min(count, size_ - pos_);
  std::string_view part(reinterpret_cast<const char*>(data_) + pos_, count);
  pos_ += count;
  return part;
}

Control ReadControl(Input& input) {
  const std::uint8_t bits = input.Byte();
  Control control;
  control.max_piece = bits & 0x0F;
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
namespace {

struct File {
  std::string bytes;
  long reported;
};

struct Cursor {
  const File* file;
  long position;
};

std::map<std::string, File>& Files() {
  static std::map<std::string, File> files;
  return files;
}
int open_files = 0;
long opens_left = -1;

FileRecord* MemOpen(DeviceRecord* device, const char* name, int, int) {
  // A path without a colon names the device alone: no file.
  if (name == nullptr || opens_left == 0) return kInvalidFile;
  if (opens_left > 0) --opens_left;
  const auto found = Files().find(name);
  if (found == Files().end()) return kInvalidFile;
  auto* record = static_cast<FileRecord*>(SysHeapAllocClear(sizeof(FileRecord)));
  auto* cursor = static_cast<Cursor*>(SysHeapAllocClear(sizeof(Cursor)));
  if (record == nullptr || cursor == nullptr) {
    if (record != nullptr) SysHeapFree(record);
    if (cursor != nullptr) SysHeapFree(cursor);
    return kInvalidFile;
  }
  cursor->file = &found->second;
  record->device = device;
  record->control = cursor;
  ++open_files;
  return record;
}

int MemRead(FileRecord* record, void* buffer, int size) {
  auto* cursor = static_cast<Cursor*>(record->control);
  const long left = static_cast<long>(cursor->file->bytes.size()) - cursor->position;
  const long count = std::min<long>(size, left);
  if (count <= 0) return 0;
  std::memcpy(buffer, cursor->file->bytes.data() + cursor->position, static_cast<size_t>(count));
  cursor->position += count;
  return static_cast<int>(count);
}

int MemWrite(FileRecord*, const void*, int) { return -1; }

int MemClose(FileRecord* record) {
  SysHeapFree(record->control);
  SysHeapFree(record);
  --open_files;
  return 0;
}

long MemSize(FileRecord* record) {
  const File* file = static_cast<Cursor*>(record->control)->file;
  return file->reported == -2 ? static_cast<long>(file->bytes.size()) : file->reported;
}

int MemIoctl(DeviceRecord*, int code, void* argument) {
  if (code != kIoctlSeek) return 0;
  auto* request = static_cast<SeekRequest*>(argument);
  auto* cursor = static_cast<Cursor*>(request->file->control);
  const long target = *request->position;
  if (request->origin != kSeekSet || target < 0 ||
      target > static_cast<long>(cursor->file->bytes.size()))
    return 0;
  cursor->position = target;
  return 1;
}

DeviceRecord device = [] {
  DeviceRecord record{};
  std::strcpy(record.name, "MEM");
  record.type = 1;
  record.ioctl = MemIoctl;
  record.read = MemRead;
  record.write = MemWrite;
  record.open = MemOpen;
  record.close = MemClose;
  record.size = MemSize;
  return record;
}();

}  // namespace

void Register() {
  if (SysDeviceLookup("MEM") == nullptr && SysRegisterDevice(&device, 0, 0) != 0)
    Fail("cannot register the memory device");
}

void Clear() { Files().clear(); }

void Add(const std::string& name, std::string bytes, long reported) {
  Files()[name] = File{std::move(bytes), reported};
}

int OpenFiles() { return open_files; }

long ReportedLength(std::uint8_t choice, long real) {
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
  const std::uint8_t length_choice = input.Byte();
  Page page{std::string(input.Rest()), 0};
  page.reported = ReportedLength(length_choice, static_cast<long>(page.bytes.size()));
  Add(name, page.bytes, page.reported);
  return page;
}

void LimitOpens(long count) { opens_left = count; }

}  // namespace memdev
}  // namespace fuzz
