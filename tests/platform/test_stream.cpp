// Streams opened on device handles: slots, buffering, and reads and writes
// mixed on one stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/port_io.h"
#include "support/heap_guard.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/port_extensions.h"
#include "torva/stream.h"

namespace {

// A device whose reads come from a text in pieces of at most `piece` bytes
// and whose writes are recorded one by one.
struct FakeDevice {
  std::string input;
  std::size_t position = 0;
  std::size_t piece = 0;  // 0: as much as asked
  std::vector<std::string> writes;
};
FakeDevice fake;

int FakeRead(FileRecord*, void* buffer, int size) {
  std::size_t n = std::min(static_cast<std::size_t>(size), fake.input.size() - fake.position);
  if (fake.piece != 0) n = std::min(n, fake.piece);
  std::memcpy(buffer, fake.input.data() + fake.position, n);
  fake.position += n;
  return static_cast<int>(n);
}

int FakeWrite(FileRecord*, const void* buffer, int size) {
  fake.writes.emplace_back(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  return size;
}

// clang-format off
DeviceRecord fake_device{nullptr, "fake", 0, 0, 0, nullptr, nullptr, nullptr,
                         nullptr, FakeRead, FakeWrite, nullptr, nullptr, nullptr};
// clang-format on

class Stream : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    fake = FakeDevice{};
  }
  FileRecord handle_{nullptr, &fake_device, nullptr};
};

TEST_F(Stream, FiveSlotsBesidesTheStandardStreams) {
  FileRecord handles[6];
  FILE* streams[6];
  for (int i = 0; i < 5; ++i) {
    handles[i] = handle_;
    streams[i] = _fdopen(&handles[i], "r+b");
    ASSERT_NE(streams[i], nullptr) << i;
    EXPECT_EQ(_fileno(streams[i]), &handles[i]);
  }
  handles[5] = handle_;
  EXPECT_EQ(_fdopen(&handles[5], "r+b"), nullptr);
  EXPECT_EQ(host::StreamSlotsInUse(), 5);
  fclose(streams[2]);  // frees its slot (and its memory: the fixture checks)
  streams[5] = _fdopen(&handles[5], "r+b");
  ASSERT_NE(streams[5], nullptr);
  EXPECT_EQ(_fileno(streams[5]), &handles[5]);
  for (int i : {0, 1, 3, 4, 5}) fclose(streams[i]);
  EXPECT_EQ(host::StreamSlotsInUse(), 0);
}

TEST_F(Stream, RefusesBadHandlesAndModes) {
  EXPECT_EQ(_fdopen(nullptr, "r+b"), nullptr);
  EXPECT_EQ(_fdopen(kInvalidFile, "r+b"), nullptr);
  EXPECT_EQ(_fdopen(&handle_, "x"), nullptr);
  EXPECT_EQ(host::StreamSlotsInUse(), 0);
  EXPECT_EQ(_fileno(stdin), kInvalidFile);
}

// A connection whose client has sent nothing costs no heap: the segment
// buffer comes once the first read has returned, whatever it returned.
TEST_F(Stream, TheSegmentBufferComesWithTheFirstRead) {
  for (const char* input : {"GET / HTTP/1.0\r\n\r\n", ""}) {
    fake = FakeDevice{};
    fake.input = input;
    const std::size_t before = SysHeapInUse();
    FILE* stream = _fdopen(&handle_, "r+b");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(SysHeapInUse(), before) << input;
    char line[256];
    std::fgets(line, sizeof line, stream);
    EXPECT_GE(SysHeapInUse(), before + 2 * 1460) << input;
    fclose(stream);
    EXPECT_EQ(SysHeapInUse(), before) << input;
  }
}

// After the request's first read a response leaves in full segments (the C
// library hands a large write over in whole buffers at once).
TEST_F(Stream, WritesAreCollectedIntoSegmentsUntilFlushed) {
  fake.input = "GET / HTTP/1.0\r\n\r\n";
  FILE* stream = _fdopen(&handle_, "r+b");
  ASSERT_NE(stream, nullptr);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  std::fputs("HTTP/1.0 200 Ok\r\n", stream);
  std::fprintf(stream, "Content-Length: %d\r\n\r\n", 5);
  std::fwrite("hello", 1, 5, stream);
  EXPECT_TRUE(fake.writes.empty());
  std::fflush(stream);
  EXPECT_EQ(fake.writes,
            std::vector<std::string>{"HTTP/1.0 200 Ok\r\nContent-Length: 5\r\n\r\nhello"});

  const std::string page(5000, 'x');
  std::fwrite(page.data(), 1, page.size(), stream);
  fclose(stream);
  std::string sent;
  for (std::size_t i = 1; i < fake.writes.size(); ++i) {
    if (i + 1 < fake.writes.size()) {
      EXPECT_EQ(fake.writes[i].size() % 1460, 0u) << i;
    }
    sent += fake.writes[i];
  }
  EXPECT_EQ(sent, page);
}

// Without memory for the segment buffer the stream goes on in its small one
// and nothing is lost; a write-only stream takes its segment buffer at once.
TEST_F(Stream, WithoutTheSegmentBufferNothingIsLost) {
  fake.input = "GET /" + std::string(200, 'a') + " HTTP/1.0\r\n\r\n";  // beyond the first read
  FILE* stream = _fdopen(&handle_, "r+b");
  ASSERT_NE(stream, nullptr);
  SysHeapFailAfter(0);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_EQ(line, fake.input.substr(0, fake.input.size() - 2));
  const std::string page(300, 'y');
  std::fwrite(page.data(), 1, page.size(), stream);
  fclose(stream);
  SysHeapFailAfter(-1);
  std::string sent;
  for (const std::string& piece : fake.writes) sent += piece;
  EXPECT_EQ(sent, page);

  fake = FakeDevice{};
  stream = _fdopen(&handle_, "wb");
  ASSERT_NE(stream, nullptr);
  std::fwrite(page.data(), 1, page.size(), stream);
  EXPECT_TRUE(fake.writes.empty());
  fclose(stream);
  EXPECT_EQ(fake.writes, std::vector<std::string>{page});
}

// The stream reads ahead; bytes read ahead but not taken stay readable when
// the stream turns to writing, in random read splits too.
// The table's heads are shorter and longer than the stream's first read.
TEST_F(Stream, UnreadBytesSurviveAWrite) {
  const std::string pad = "X-Pad: " + std::string(200, 'p') + "\r\n";
  for (const std::string& header : {std::string(), pad}) {
    for (std::size_t piece : {0, 1, 7, 100}) {
      fake = FakeDevice{};
      fake.input = "POST /x HTTP/1.0\r\n" + header + "Content-Length: 10\r\n\r\n0123456789";
      fake.piece = piece;
      FILE* stream = _fdopen(&handle_, "r+b");
      ASSERT_NE(stream, nullptr);
      char line[256];
      ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
      EXPECT_STREQ(line, "POST /x HTTP/1.0\r\n") << piece;
      std::fputs("HTTP/1.0 404 Not Found\r\n", stream);
      std::fflush(stream);
      ASSERT_EQ(fake.writes.size(), 1u) << piece;
      EXPECT_EQ(fake.writes[0], "HTTP/1.0 404 Not Found\r\n");
      if (!header.empty()) {
        ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
        EXPECT_EQ(line, header) << piece;
      }
      ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
      EXPECT_STREQ(line, "Content-Length: 10\r\n") << piece;
      ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
      EXPECT_EQ(std::fread(line, 1, sizeof line, stream), 10u) << piece;
      EXPECT_EQ(std::string(line, 10), "0123456789");
      EXPECT_EQ(std::fgetc(stream), EOF);
      fclose(stream);
    }
  }
}

}  // namespace
