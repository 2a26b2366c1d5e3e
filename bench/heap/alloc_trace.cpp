// The wrapped heap calls and the block table behind the peak figures.
//
// Only one firmware thread runs at a time (and before the kernel starts there
// is only the host's main thread), so the table needs no lock.
#include "alloc_trace.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "torva/heap.h"
#include "torva/port_extensions.h"

// The linker sends the firmware's and the port's calls here; the __real_
// names reach the heap itself. The names are the C++ symbols of torva/heap.h.
extern "C" {
void* __real__Z12SysHeapAllocm(std::size_t size);
void* __real__Z17SysHeapAllocClearm(std::size_t size);
void __real__Z11SysHeapFreePv(void* block);
void* __real__Z9SysMallocm(std::size_t size);
void __real__Z7SysFreePv(void* block);

void* __wrap__Z12SysHeapAllocm(std::size_t size);
void* __wrap__Z17SysHeapAllocClearm(std::size_t size);
void __wrap__Z11SysHeapFreePv(void* block);
void* __wrap__Z9SysMallocm(std::size_t size);
void __wrap__Z7SysFreePv(void* block);
}

namespace {

// Registrations, thread records and a few requests' blocks at a time.
constexpr std::size_t kMaxLive = 2048;

trace::Block live[kMaxLive];  // address null: slot free
trace::Block peak[kMaxLive];
std::size_t peak_count = 0;
std::size_t peak_use = 0;
unsigned long next_serial = 1;
unsigned long begin_serial = 1;
bool overflowed = false;

bool keep_stacks = false;

// Every code address seen, for one addr2line run.
constexpr std::size_t kMaxAddresses = 1024;
const void* callers[kMaxAddresses];
std::size_t caller_count = 0;

void NoteCaller(const void* caller) {
  for (std::size_t i = 0; i < caller_count; ++i)
    if (callers[i] == caller) return;
  if (caller_count < kMaxAddresses) callers[caller_count++] = caller;
}

std::size_t CopyOwn(trace::Block* out, std::size_t capacity) {
  std::size_t count = 0;
  for (const trace::Block& b : live) {
    if (b.address == nullptr || b.serial < begin_serial) continue;
    if (count < capacity) out[count] = b;
    ++count;
  }
  // Allocation order: the table's slots are reused, so sort by serial.
  const std::size_t stored = count < capacity ? count : capacity;
  for (std::size_t i = 1; i < stored; ++i)
    for (std::size_t j = i; j > 0 && out[j - 1].serial > out[j].serial; --j) {
      const trace::Block t = out[j];
      out[j] = out[j - 1];
      out[j - 1] = t;
    }
  return count;
}

// The return address points after the call; one byte back lies inside it,
// which gives the call's own line.
const void* CallSite(const void* return_address) {
  return static_cast<const char*>(return_address) - 1;
}

void Record(void* block, std::size_t asked, std::size_t use_before, const void* caller) {
  if (block == nullptr) return;
  const std::size_t use_after = SysHeapInUse();
  NoteCaller(caller);
  trace::Block* slot = nullptr;
  for (trace::Block& b : live) {
    if (b.address == nullptr) {
      slot = &b;
      break;
    }
  }
  if (slot == nullptr) {
    overflowed = true;
  } else {
    *slot = trace::Block{block, asked, use_after - use_before, caller, next_serial++, 0, {}};
    if (keep_stacks) {
      void* frames[trace::kStackDepth];
      slot->depth = backtrace(frames, trace::kStackDepth);
      for (int i = 0; i < slot->depth; ++i) {
        slot->stack[i] = CallSite(frames[i]);
        NoteCaller(slot->stack[i]);
      }
    }
  }
  if (use_after > peak_use) {
    peak_use = use_after;
    peak_count = CopyOwn(peak, kMaxLive);
  }
}

void Forget(const void* block) {
  for (trace::Block& b : live) {
    if (b.address == block) {
      b.address = nullptr;
      return;
    }
  }
}

}  // namespace

extern "C" {

void* __wrap__Z12SysHeapAllocm(std::size_t size) {
  const std::size_t before = SysHeapInUse();
  void* block = __real__Z12SysHeapAllocm(size);
  Record(block, size, before, CallSite(__builtin_return_address(0)));
  return block;
}

void* __wrap__Z17SysHeapAllocClearm(std::size_t size) {
  const std::size_t before = SysHeapInUse();
  void* block = __real__Z17SysHeapAllocClearm(size);
  Record(block, size, before, CallSite(__builtin_return_address(0)));
  return block;
}

void* __wrap__Z9SysMallocm(std::size_t size) {
  const std::size_t before = SysHeapInUse();
  void* block = __real__Z9SysMallocm(size);
  Record(block, size, before, CallSite(__builtin_return_address(0)));
  return block;
}

void __wrap__Z11SysHeapFreePv(void* block) {
  if (block != nullptr) Forget(block);  // null: the heap itself reports it
  __real__Z11SysHeapFreePv(block);
}

void __wrap__Z7SysFreePv(void* block) {
  if (block != nullptr) Forget(block);
  __real__Z7SysFreePv(block);
}

}  // extern "C"

namespace trace {

void Begin() {
  begin_serial = next_serial;
  peak_use = SysHeapInUse();
  peak_count = 0;
}

std::size_t PeakBlocks(Block* out, std::size_t capacity) {
  const std::size_t stored = peak_count < capacity ? peak_count : capacity;
  for (std::size_t i = 0; i < stored; ++i) out[i] = peak[i];
  return peak_count;
}

std::size_t LiveBlocks(Block* out, std::size_t capacity) { return CopyOwn(out, capacity); }

bool Overflowed() { return overflowed; }

void KeepStacks(bool on) { keep_stacks = on; }

namespace {

struct Frame {
  std::string function;
  std::string location;
};
// Inlined frames innermost first; the last is the function the code is in.
std::map<const void*, std::vector<Frame>> frames_at;

std::string CleanFunction(std::string name) {
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = name.find(kAnonymous)) != std::string::npos;)
    name.erase(at, kAnonymous.size());
  const std::size_t parameters = name.find('(');
  if (parameters != std::string::npos && parameters > 0) name.resize(parameters);
  return name;
}

std::string CleanLocation(std::string location) {
  const std::size_t note = location.find(" (");
  if (note != std::string::npos) location.resize(note);
  const std::string root = TORVA_SOURCE_DIR "/";
  if (location.compare(0, root.size(), root) == 0) location.erase(0, root.size());
  return location;
}

bool InHeader(const std::string& location) { return location.find(".h:") != std::string::npos; }

// One addr2line run for every address not placed yet. With -a each group
// starts with the address; with -i it lists the inlined frames innermost
// first, each as a function line and a location line.
void ResolvePending() {
  std::vector<const void*> pending;
  for (std::size_t i = 0; i < caller_count; ++i)
    if (frames_at.count(callers[i]) == 0) pending.push_back(callers[i]);
  if (pending.empty()) return;
  for (const void* address : pending) frames_at[address];  // placed, even if unknown

  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return;
  exe[length] = '\0';
  std::string command = "addr2line -a -f -C -i -e '";
  command += exe;
  command += "'";
  for (const void* address : pending) {
    char text[32];
    std::snprintf(text, sizeof text, " %p", address);
    command += text;
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  std::size_t group = 0;
  bool in_group = false;
  bool expect_function = true;
  std::string function;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.compare(0, 2, "0x") == 0) {
      if (in_group) ++group;
      in_group = true;
      expect_function = true;
      continue;
    }
    if (!in_group || group >= pending.size()) continue;
    if (expect_function)
      function = CleanFunction(text);
    else if (function != "??")
      frames_at[pending[group]].push_back(Frame{function, CleanLocation(text)});
    expect_function = !expect_function;
  }
  pclose(pipe);
}

const std::vector<Frame>& FramesAt(const void* address) {
  if (frames_at.count(address) == 0) ResolvePending();
  return frames_at[address];
}

}  // namespace

Site Describe(const void* caller) {
  const std::vector<Frame>& frames = FramesAt(caller);
  Site site;
  // addr2line names the innermost of several inlined frames after the real
  // function it sits in, not after itself; only its line is right.
  for (std::size_t i = frames.size(); i-- > 0;) {
    const Frame& frame = frames[i];
    if (InHeader(frame.location)) continue;  // a header's helper, e.g. a block guard
    site.location = frame.location;
    if (i == 0 && frames.size() > 1) continue;
    if (!site.functions.empty()) site.functions += '>';
    site.functions += frame.function;
  }
  if (site.location.empty()) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", caller);
    site.functions = "?";
    site.location = text;
  }
  return site;
}

bool CalledFrom(const Block& block, const std::string& function) {
  auto in = [&](const void* address) {
    for (const Frame& frame : FramesAt(address))
      if (frame.function == function) return true;
    return false;
  };
  if (in(block.caller)) return true;
  for (int i = 0; i < block.depth; ++i)
    if (in(block.stack[i])) return true;
  return false;
}

}  // namespace trace
