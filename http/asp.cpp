// Active pages: markers replaced by values while the page is sent.
//
// A marker opens with "<%" and closes at the next '>'. The page is read in
// 256-byte chunks; ordinary text is written a chunk at a time, and a '<' that
// ends a chunk is held back so that a '%' opening the next chunk still opens
// a marker.
#include "http/asp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "http/files.h"
#include "torva/device.h"
#include "torva/kernel.h"
#include "torva/netconfig.h"
#include "torva/netif.h"

AspCallbackFunc asp_callback = nullptr;

namespace {

constexpr int kMarkerSize = 64;
constexpr int kChunkSize = 256;
constexpr int kOutputSize = kChunkSize + 1;  // a chunk and one held-back '<'

void WriteAddress(FILE* stream, const std::uint8_t (&field)[4]) {
  std::fputs(SysInetNtoa(ConfigAddress(field)), stream);
}

void WriteVersion(FILE* stream) { std::fputs(SysVersionString(), stream); }
void WriteMac(FILE* stream) {
  const std::uint8_t* mac = confnet.mac_address;
  std::fprintf(stream, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
               mac[5]);
}
void WriteIpAddress(FILE* stream) { WriteAddress(stream, confnet.ip_address); }
void WriteNetmask(FILE* stream) { WriteAddress(stream, confnet.netmask); }
void WriteGateway(FILE* stream) { WriteAddress(stream, confnet.gateway); }

struct BuiltInVariable {
  const char* name;
  void (*write)(FILE* stream);
};

// Tested in this order by substring, so "my_sys_version" is sys_version.
constexpr BuiltInVariable kBuiltIns[] = {
    {"sys_version", WriteVersion}, {"sys_mac_addr", WriteMac},    {"sys_ip_addr", WriteIpAddress},
    {"sys_ip_mask", WriteNetmask}, {"sys_gateway", WriteGateway},
};

void WriteMarkerValue(FILE* stream, const char* name) {
  for (const BuiltInVariable& variable : kBuiltIns) {
    if (std::strstr(name, variable.name) != nullptr) {
      variable.write(stream);
      return;
    }
  }
  if (asp_callback != nullptr) asp_callback(name, stream);
}

// The marker scanner of one page run over its three heap buffers.
class AspScanner {
 public:
  AspScanner(FILE* stream, char* marker, char* output)
      : stream_(stream), marker_(marker), output_(output) {}

  void Feed(char c) {
    switch (state_) {
      case State::kText:
        Append(c);
        if (c == '<') state_ = State::kAfterLess;
        break;
      case State::kAfterLess:
        if (c == '%') {
          --output_length_;  // the '<' is part of the marker, not of the text
          Flush(output_length_);
          state_ = State::kMarker;
        } else {
          Append(c);
          state_ = State::kText;
        }
        break;
      case State::kMarker:
        if (c == '>') {
          marker_[marker_position_] = '\0';
          WriteMarkerValue(stream_, marker_);
          marker_position_ = 0;
          state_ = State::kText;
        } else {
          // A '%' ends the name; what follows it up to '>' is ignored.
          marker_[marker_position_] = c == '%' ? '\0' : c;
          marker_position_ = (marker_position_ + 1) % kMarkerSize;
        }
        break;
    }
  }

  // Writes the chunk's text but keeps a trailing '<' for the next chunk.
  void EndOfChunk() {
    if (output_length_ == 0) return;
    if (output_[output_length_ - 1] == '<') {
      Flush(output_length_ - 1);
    } else {
      Flush(output_length_);
    }
  }

  // Writes whatever is still held back.
  void Finish() { Flush(output_length_); }

 private:
  enum class State { kText, kAfterLess, kMarker };

  void Append(char c) { output_[output_length_++] = c; }

  // Writes the first `count` buffered bytes and keeps the rest at the start.
  void Flush(int count) {
    if (count > 0) std::fwrite(output_, 1, static_cast<std::size_t>(count), stream_);
    const int kept = output_length_ - count;
    if (kept > 0) std::memmove(output_, output_ + count, static_cast<std::size_t>(kept));
    output_length_ = kept;
  }

  FILE* stream_;
  char* marker_;
  char* output_;
  State state_ = State::kText;
  int output_length_ = 0;
  int marker_position_ = 0;
};

static_assert(kOutputSize >= kChunkSize + 1, "a chunk and a held-back '<' must fit");
constexpr std::size_t kScannerSize = sizeof(AspScanner);
static_assert(std::is_trivially_destructible_v<AspScanner> &&
              kScannerSize % alignof(AspScanner) == 0);

}  // namespace

int SysRegisterAsp() { return SysSetMimeHandler(".asp", SysHttpProcessAsp); }

std::size_t AspScannerStateSize() { return kScannerSize; }

int SysRegisterAspCallback(AspCallbackFunc callback) {
  if (asp_callback != nullptr) return -1;
  asp_callback = callback;
  return 0;
}

void SysHttpProcessAsp(FILE* stream, FileRecord* file, long /*length*/, const char* /*root*/,
                       HttpRequest* /*req*/) {
  long remaining = _filelength(file);
  const HeapBlock marker(kMarkerSize);
  const HeapBlock input(kChunkSize);
  // The scanner's state shares the output buffer's block instead of the
  // stack: an active page may run inside an include on a 1024-byte stack.
  const HeapBlock output(kScannerSize + kOutputSize);
  if (!marker || !input || !output) return;

  // A negative length is unknown: the page then runs until a read yields 0.
  const bool length_known = remaining >= 0;
  auto* scanner = new (output.get()) AspScanner(stream, marker.get(), output.get() + kScannerSize);
  while (!length_known || remaining > 0) {
    const int wanted =
        length_known ? static_cast<int>(std::min<long>(remaining, kChunkSize)) : kChunkSize;
    const int got = _read(file, input.get(), wanted);
    // A read that yields nothing makes no progress: end with what was sent.
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) scanner->Feed(input.get()[i]);
    scanner->EndOfChunk();
    remaining -= got;
  }
  scanner->Finish();
}
