// The configuration records and their EEPROM images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "torva/netconfig.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace {

// Gives each test a new blank image file and known contents in confnet and confos. Those records
// and the fault setting are global, so without the reset one test's state would leak into the
// next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/torva-config-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);  // opened afresh: created blank
    path_ = path;
    ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
    SysNvMemSetFault(NvMemFault::kNone);
    std::memset(&confnet, 0, sizeof confnet);
    std::memset(&confos, 0, sizeof confos);
    // Follows the memset, so the bytes after the name are zero; the expected images depend on
    // that.
    std::strcpy(confos.host_name, "torva");
  }
  void TearDown() override {
    SysNvMemSetFault(NvMemFault::kNone);
    unlink(path_.c_str());
  }

  // Reads the file directly rather than through the functions under test, so it shows what was
  // really written.
  std::vector<std::uint8_t> Image() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::uint8_t> ImageAt(std::size_t address, std::size_t length) const {
    const auto image = Image();
    // An image that is too short gives an empty vector, so the comparison fails instead of reading
    // past the end.
    if (image.size() < address + length) return {};
    return {image.begin() + static_cast<long>(address),
            image.begin() + static_cast<long>(address + length)};
  }
  static std::vector<std::uint8_t> Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return {b, b + n};
  }
  // A valid record for `ifname` in RAM, saved.
  void SaveRecordFor(const char* ifname) {
    std::memset(&confnet, 0, sizeof confnet);
    std::strcpy(confnet.interface_name, ifname);
    const std::uint8_t mac[6] = {0x02, 0, 0, 0x30, 0, 0x35};
    std::memcpy(confnet.mac_address, mac, 6);
    const std::uint8_t ip[4] = {192, 168, 192, 35};
    std::memcpy(confnet.ip_address, ip, 4);
    ASSERT_EQ(SysNetSaveConfig(), 0);
  }
  // The reset state is zero everywhere, size byte and name included, except for a MAC of six 0xFF
  // bytes.
  static bool IsResetImage() {
    NetConfigRecord reset{};
    std::memset(reset.mac_address, 0xFF, 6);
    return std::memcmp(&confnet, &reset, sizeof reset) == 0;
  }

  std::string path_;
};

TEST_F(ConfigTest, BlankImageIsRejectedAndResets) {
  EXPECT_EQ(Image(), std::vector<std::uint8_t>(kNvMemSize, 0xFF));
  // The load has to do more than fail: SetUp left the MAC zero, so the reset check passes only if
  // the load filled it in.
  EXPECT_EQ(SysNetLoadConfig("eth0"), -1);
  EXPECT_TRUE(IsResetImage());
}

TEST_F(ConfigTest, SavedRecordLoadsBackForItsInterfaceOnly) {
  SaveRecordFor("eth0");
  const NetConfigRecord saved = confnet;
  EXPECT_EQ(saved.record_size, 32);
  EXPECT_EQ(ImageAt(kNetConfigAddress, 32), Bytes(&saved, 32));

  // Cleared so that a match can come only from the image.
  std::memset(&confnet, 0, sizeof confnet);
  EXPECT_EQ(SysNetLoadConfig("eth0"), 0);
  EXPECT_EQ(std::memcmp(&confnet, &saved, sizeof saved), 0);

  // Covers another number, other case, a prefix, a longer name, an empty one and one too long for
  // the field. Clearing confnet each round keeps an earlier reset from passing for this one.
  for (const char* other : {"eth1", "ETH0", "eth", "eth00", "", "a-very-long-name"}) {
    std::memset(&confnet, 0, sizeof confnet);
    EXPECT_EQ(SysNetLoadConfig(other), -1) << other;
    EXPECT_TRUE(IsResetImage()) << other;
  }
}

// A stored empty name is no wildcard: the record is refused although its size byte, MAC and
// address were saved normally.
TEST_F(ConfigTest, EmptyInterfaceNameIsRejected) {
  SaveRecordFor("");
  EXPECT_EQ(SysNetLoadConfig("eth0"), -1);
  EXPECT_TRUE(IsResetImage());
}

TEST_F(ConfigTest, WrongSizeByteIsRejected) {
  SaveRecordFor("eth0");
  // A record of another layout: same name, other size byte.
  std::fstream image(path_, std::ios::in | std::ios::out | std::ios::binary);
  // Changes only the size byte, from 32 to 31. The stream must be closed before the load, or the
  // byte could still sit in its buffer.
  image.seekp(kNetConfigAddress);
  image.put(31);
  image.close();
  EXPECT_EQ(SysNetLoadConfig("eth0"), -1);
  EXPECT_TRUE(IsResetImage());
}

// Unlike a rejected record, a missing chip leaves confnet untouched, so -1 alone does not tell a
// caller whether the fields were reset.
TEST_F(ConfigTest, NoChipLeavesTheRecordAsItWas) {
  SaveRecordFor("eth0");
  std::memset(&confnet, 0, sizeof confnet);
  SysNvMemSetFault(NvMemFault::kNoChip);
  EXPECT_EQ(SysNetLoadConfig("eth0"), -1);
  const NetConfigRecord zero{};
  EXPECT_EQ(std::memcmp(&confnet, &zero, sizeof confnet), 0) << "not reset";
  EXPECT_EQ(SysLoadConfig(), -1);
  EXPECT_EQ(SysNetSaveConfig(), -1);
  EXPECT_EQ(SysSaveConfig(), -1);
}

TEST_F(ConfigTest, SaveAfterRejectedLoadWritesWhatTheFieldsHold) {
  EXPECT_EQ(SysNetLoadConfig("eth0"), -1);
  EXPECT_EQ(SysNetSaveConfig(), 0);
  // The save supplies only the size byte. The rest is the reset state as it stands: an empty name
  // in bytes 1 to 9, 0xFF in the MAC at 10 to 15, then zeros.
  std::vector<std::uint8_t> expected(32, 0);
  expected[0] = 32;
  std::fill(expected.begin() + 10, expected.begin() + 16, 0xFF);
  EXPECT_EQ(ImageAt(kNetConfigAddress, 32), expected);
  // Nothing else in the image moved.
  const auto image = Image();
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + kNetConfigAddress),
            std::vector<std::uint8_t>(kNetConfigAddress, 0xFF));
}

TEST_F(ConfigTest, FailedWriteKeepsTheNewRamCopy) {
  SysNvMemSetFault(NvMemFault::kWriteFails);
  std::strcpy(confnet.interface_name, "eth0");
  EXPECT_EQ(SysNetSaveConfig(), -1);
  // The size byte is filled in before the write is tried, so after a failure the record in RAM is
  // ahead of the image, which stays blank.
  EXPECT_EQ(confnet.record_size, 32);
  EXPECT_EQ(SysSaveConfig(), -1);
  EXPECT_EQ(confos.record_size, 19);
  EXPECT_EQ(ImageAt(0, kNvMemSize), std::vector<std::uint8_t>(kNvMemSize, 0xFF));
}

TEST_F(ConfigTest, OsRecordSavedFromZeroHeader) {
  EXPECT_EQ(SysLoadConfig(), -1);  // blank
  // Wipes the header as well, so the size and the letters OS in the image must come from the save
  // itself.
  std::memset(&confos, 0, sizeof confos);
  std::strcpy(confos.host_name, "torva");
  ASSERT_EQ(SysSaveConfig(), 0);
  // One size byte, two letters and a 16-byte host name make 19; "torva" takes bytes 3 to 7 and
  // zeros fill the rest.
  std::vector<std::uint8_t> expected = {19, 'O', 'S', 't', 'o', 'r', 'v', 'a'};
  expected.resize(19, 0);
  EXPECT_EQ(ImageAt(kOsConfigAddress, 19), expected);
  std::memset(&confos, 0, sizeof confos);
  EXPECT_EQ(SysLoadConfig(), 0);
  EXPECT_STREQ(confos.host_name, "torva");
}

TEST_F(ConfigTest, SixteenCharacterHostNameHasNoTerminator) {
  // Copied with memcpy because strcpy would put a terminator one byte past the full field.
  std::memcpy(confos.host_name, "abcdefghijklmnop", 16);
  ASSERT_EQ(SysSaveConfig(), 0);
  const auto image = Image();
  EXPECT_EQ(std::string(image.begin() + 3, image.begin() + 19), "abcdefghijklmnop");
  // The record ends at byte 18, so byte 19 must still be blank.
  EXPECT_EQ(image[19], 0xFF) << "wrote past the record";
  std::memset(&confos, 0, sizeof confos);
  EXPECT_EQ(SysLoadConfig(), 0);
  // The length is given because the field has no terminator to stop at.
  EXPECT_EQ(std::string(confos.host_name, 16), "abcdefghijklmnop");
}

TEST(ConfigAddress, KeepsTheBytesInMemoryOrder) {
  std::uint8_t field[4] = {192, 168, 1, 2};
  const std::uint32_t value = ConfigAddress(field);
  // Compares bytes, not a number, so the test holds on either byte order: on a little-endian
  // machine the value here is 0x0201A8C0.
  EXPECT_EQ(std::memcmp(&value, field, 4), 0);
  std::uint8_t copy[4] = {};
  SetConfigAddress(copy, value);
  EXPECT_EQ(std::memcmp(copy, field, 4), 0);
}

}  // namespace
