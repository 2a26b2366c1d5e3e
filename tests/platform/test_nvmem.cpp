// The EEPROM image file: blank creation, page-wise saves, the lock, faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/coverage.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace {

// Each test gets its own image path and starts and ends without a fault set. The tests compare
// what the storage calls report with the bytes in the file.
class NvMem : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/torva-nvmem-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    unlink(name);  // SysNvMemOpen creates it
    path_ = name;
    SysNvMemSetFault(NvMemFault::kNone);
  }
  void TearDown() override {
    SysNvMemSetFault(NvMemFault::kNone);
    unlink(path_.c_str());
  }
  // Reads the file directly, past the storage calls. The buffer is larger than the image, so a
  // file that is too long shows up in the size; a read error gives an empty vector.
  std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> bytes(1024);
    const int fd = open(path_.c_str(), O_RDONLY);
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
  }
  std::string path_;
};

TEST_F(NvMem, MissingImageIsCreatedBlank) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  EXPECT_EQ(Image(), std::vector<std::uint8_t>(kNvMemSize, 0xFF));
  std::uint8_t record[32];
  EXPECT_EQ(SysNvMemLoad(64, record, sizeof record), 0);
  EXPECT_EQ(record[0], 0xFF);
}

// As the chip's driver does, a save writes only the pages whose bytes change.
TEST_F(NvMem, SaveWritesOnlyThePagesThatChange) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  std::uint8_t data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<std::uint8_t>(i);
  // The counter runs on across tests, so only differences from this start value mean anything.
  const std::uint32_t start = SysNvMemPagesWritten();
  ASSERT_EQ(SysNvMemSave(40, data, sizeof data), 0);  // 40..139: pages 0, 1 and 2
  EXPECT_EQ(SysNvMemPagesWritten() - start, 3u);
  // The same bytes again: no page differs, so the count stays at 3.
  ASSERT_EQ(SysNvMemSave(40, data, sizeof data), 0);
  EXPECT_EQ(SysNvMemPagesWritten() - start, 3u);
  // Index 79 lands at address 40 + 79 = 119, and 119 / 64 is page 1.
  data[79] = 0xAA;  // page 1 only
  ASSERT_EQ(SysNvMemSave(40, data, sizeof data), 0);
  EXPECT_EQ(SysNvMemPagesWritten() - start, 4u);
  EXPECT_EQ(Image()[119], 0xAA);
}

TEST_F(NvMem, ShortImageIsFilledUpAndKept) {
  const int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
  // The hex escape ends at 13 because O is not a hex digit, so these are three bytes.
  ASSERT_EQ(write(fd, "\x13OS", 3), 3);
  close(fd);
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  const std::vector<std::uint8_t> image = Image();
  ASSERT_EQ(image.size(), kNvMemSize);
  EXPECT_EQ(image[0], 0x13);
  EXPECT_EQ(image[2], 'S');
  EXPECT_EQ(image[3], 0xFF);
}

TEST_F(NvMem, SaveAcrossAPageBoundaryAndLoadBack) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  std::uint8_t data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(SysNvMemSave(54, data, sizeof data), 0);  // pages 0 and 1
  const std::vector<std::uint8_t> image = Image();
  // The bytes on either side of the saved range, 53 and 74, must stay blank although their pages
  // are rewritten.
  EXPECT_EQ(image[53], 0xFF);
  EXPECT_EQ(image[54], 0);
  // Index 9 goes to address 54 + 9 = 63, the last byte of page 0; index 10 opens page 1.
  EXPECT_EQ(image[63], 9);
  EXPECT_EQ(image[64], 10);
  EXPECT_EQ(image[73], 19);
  EXPECT_EQ(image[74], 0xFF);
  std::uint8_t back[20] = {};
  ASSERT_EQ(SysNvMemLoad(54, back, sizeof back), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 20), std::vector<std::uint8_t>(data, data + 20));

  // The last byte is addressable; one past it is not.
  EXPECT_EQ(SysNvMemSave(511, data, 1), 0);
  // The whole range must fit in the 512 bytes: 511 + 2 and 500 + 13 both end at 513 and are
  // refused, though they start inside.
  EXPECT_NE(SysNvMemSave(511, data, 2), 0);
  EXPECT_EQ(SysNvMemLoad(500, back, 13), -1);
  EXPECT_EQ(SysNvMemLoad(600, back, 1), -1);
}

TEST_F(NvMem, ChipFaults) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  std::uint8_t byte = 0x42;
  // Without a chip both directions fail; with kWriteFails loads still work, and the load below
  // replaces 0x42 with the blank 0xFF.
  SysNvMemSetFault(NvMemFault::kNoChip);
  EXPECT_EQ(SysNvMemLoad(0, &byte, 1), -1);
  EXPECT_NE(SysNvMemSave(0, &byte, 1), 0);
  SysNvMemSetFault(NvMemFault::kWriteFails);
  EXPECT_EQ(SysNvMemLoad(0, &byte, 1), 0);
  EXPECT_EQ(byte, 0xFF);
  EXPECT_NE(SysNvMemSave(0, &byte, 1), 0);
  SysNvMemSetFault(NvMemFault::kNone);
  EXPECT_EQ(Image()[0], 0xFF);  // nothing was written meanwhile
}

TEST_F(NvMem, SecondOpenerIsRefused) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  // Capturing starts before the fork, so the child's message goes to the same place and can be
  // read here once the child has ended.
  testing::internal::CaptureStderr();
  const pid_t child = fork();
  if (child == 0) {
    const int status = SysNvMemOpen(path_.c_str()) == -1 ? 0 : 1;
    // _exit skips the exit handlers, so that the child does not run the test program's own
    // clean-up; coverage data therefore has to be flushed by hand.
    host::FlushCoverage();
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second opener got the image";
  EXPECT_NE(said.find("in use by another instance"), std::string::npos) << said;
  // The first opener still works.
  std::uint8_t byte = 7;
  EXPECT_EQ(SysNvMemSave(100, &byte, 1), 0);
}

// A failed open leaves no image in use, even if an earlier test in this process had opened one.
TEST_F(NvMem, UnopenedChipDoesNotAnswer) {
  ASSERT_EQ(SysNvMemOpen("/nonexistent/dir/image"), -1);
  std::uint8_t byte;
  EXPECT_EQ(SysNvMemLoad(0, &byte, 1), -1);
  EXPECT_NE(SysNvMemSave(0, &byte, 1), 0);
}

}  // namespace
