/*
 * Serves files from a map in memory through the platform's device table. An open allocates a
 * FileRecord and a Cursor from the platform heap; the Cursor travels in the record's control
 * field, where the read, seek and size calls find it. Reset registers the device, so it comes
 * before the first open, and it also clears the shared state. A Cursor points into the map, so
 * files are to be closed before Reset empties it.
 */
#include "support/mem_device.h"

#include <cstring>
#include <map>
#include <utility>

#include "torva/device.h"
#include "torva/heap.h"

namespace memdevice {
namespace {

struct Cursor {
  const File* file;
  long position;
};

std::map<std::string, File> files;
std::vector<std::string> opened_names;
std::vector<int> read_requests;
bool records = true;
int open_files = 0;
long opens_left = -1;

FileRecord* MemOpen(DeviceRecord* device, const char* name, int, int) {
  if (records) opened_names.emplace_back(name != nullptr ? name : "(none)");
  // A path without a colon names the device alone: no file.
  if (name == nullptr || opens_left == 0) return kInvalidFile;
  // Counted before the lookup, so opening an unknown name uses up one of the permitted opens too.
  if (opens_left > 0) --opens_left;
  const auto found = files.find(name);
  if (found == files.end()) return kInvalidFile;
  auto* record = static_cast<FileRecord*>(SysHeapAllocClear(sizeof(FileRecord)));
  auto* cursor = static_cast<Cursor*>(SysHeapAllocClear(sizeof(Cursor)));
  // Both allocations are tried before either is checked, so whichever succeeded is given back here
  // and a failed open leaves no block behind.
  if (record == nullptr || cursor == nullptr) {
    if (record != nullptr) SysHeapFree(record);
    if (cursor != nullptr) SysHeapFree(cursor);
    return kInvalidFile;
  }
  // A std::map entry keeps its address when others are added, so this pointer survives later Add
  // calls for other names.
  cursor->file = &found->second;
  record->device = device;
  record->control = cursor;
  ++open_files;
  return record;
}

int MemRead(FileRecord* record, void* buffer, int size) {
  if (records) read_requests.push_back(size);
  auto* cursor = static_cast<Cursor*>(record->control);
  const long left = static_cast<long>(cursor->file->bytes.size()) - cursor->position;
  // With 10 bytes, position 8 and size 4, left and count are 2; the next read returns 0.
  const long count = size < left ? size : left;
  if (count <= 0) return 0;
  std::memcpy(buffer, cursor->file->bytes.data() + cursor->position,
              static_cast<std::size_t>(count));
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
  return file->reported_length == -2 ? static_cast<long>(file->bytes.size())
                                     : file->reported_length;
}

int MemIoctl(DeviceRecord*, int code, void* argument) {
  if (code != kIoctlSeek) return 0;
  auto* request = static_cast<SeekRequest*>(argument);
  auto* cursor = static_cast<Cursor*>(request->file->control);
  const long target = *request->position;
  // The end itself is a valid target: with 10 bytes, 10 is accepted and 11 leaves the position
  // alone.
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

bool Reset(bool keep_records) {
  if (SysDeviceLookup("MEM") == nullptr && SysRegisterDevice(&device, 0, 0) != 0) return false;
  files.clear();
  opened_names.clear();
  read_requests.clear();
  records = keep_records;
  open_files = 0;
  opens_left = -1;
  return true;
}

void Add(const std::string& name, std::string bytes, long reported_length) {
  files[name] = File{std::move(bytes), reported_length};
}

int OpenFiles() { return open_files; }
void LimitOpens(long count) { opens_left = count; }
const std::vector<std::string>& OpenedNames() { return opened_names; }
const std::vector<int>& ReadRequests() { return read_requests; }

}  // namespace memdevice
