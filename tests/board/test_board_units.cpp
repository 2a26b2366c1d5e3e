// The board's units that reach the host only through semihosting, run on
// the host over a stand-in (fake_semihost): address texts, the EEPROM image
// with a qemu killed at every step of a save, and the settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "board.h"
#include "fake_semihost.h"
#include "torva/netif.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"
#include "torva/settings.h"

namespace {

// Creates the file only to claim a unique name, then closes and unlinks it, so the path starts out
// missing. MissingImageIsCreatedBlankAndSavesSurviveAReopen depends on that absence.
std::string TempName(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  close(fd);
  unlink(path.c_str());
  return path;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so a
// comparison fails instead of the helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call reads it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// newlib has no inet_addr: the board's must take what the C library's does.
TEST(BoardAddressText, ParsesAsTheCLibraryDoes) {
  // The last part fills all the remaining bytes, so 1.2.65535 fits its 16 bits and 1.2.65536 does
  // not; 16909060 is 0x01020304, that is 1.2.3.4. A leading 0 means octal, which makes 010 eight
  // and 08 malformed.
  const char* const texts[] = {
      "192.168.192.35",
      "255.255.255.0",
      "0.0.0.0",
      "255.255.255.255",
      "1.2.3",
      "1.2",
      "16909060",
      "0x7f.1",
      "010.0.0.1",
      "0",
      "0x",
      "08.1.1.1",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.4 ",
      "1.2.3.4\t",
      "1.2.3.4x",
      "",
      ".",
      "1..2",
      "1.2.3.",
      "4294967295",
      "4294967296",
      "1.2.65535",
      "1.2.65536",
      "0xffffffff",
      "1.16777215",
      "1.16777216",
      "-1.2.3.4",
      "1.2.3.0x1ff",
  };
  for (const char* text : texts)
    EXPECT_EQ(SysInetAddr(text), inet_addr(text)) << '"' << text << '"';
  // Null is checked against a constant because the C library's inet_addr may not be called with
  // it.
  EXPECT_EQ(SysInetAddr(nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(SysInetNtoa(inet_addr("192.168.192.35")), "192.168.192.35");
}

// Each test gets its own image path. The ".new" file next to it is removed as well, since the kill
// test writes one itself.
class BoardNvMemTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_semihost::Reset(); }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((path_ + ".new").c_str());
  }
  std::string path_ = TempName("torva-board-nvmem");
};

TEST_F(BoardNvMemTest, MissingImageIsCreatedBlankAndSavesSurviveAReopen) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  EXPECT_EQ(ReadFile(path_), std::string(kNvMemSize, '\xFF'));

  // Exactly 32 characters, matching back[32] and the substr(64, 32) below; change them together.
  const std::string record = "a record of thirty-two bytes....";
  ASSERT_EQ(SysNvMemSave(64, record.data(), record.size()), 0);
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);  // a reboot
  char back[32];
  ASSERT_EQ(SysNvMemLoad(64, back, sizeof back), 0);
  EXPECT_EQ(std::string(back, sizeof back), record);
  EXPECT_EQ(ReadFile(path_).substr(64, 32), record);

  EXPECT_NE(SysNvMemSave(500, record.data(), record.size()), 0);  // beyond the end
  EXPECT_NE(SysNvMemLoad(500, back, sizeof back), 0);
  SysNvMemSetFault(NvMemFault::kWriteFails);
  EXPECT_NE(SysNvMemSave(64, "x", 1), 0);
  SysNvMemSetFault(NvMemFault::kNoChip);
  EXPECT_NE(SysNvMemLoad(64, back, 1), 0);
  // The fault is cleared by hand because it is set in the EEPROM unit, and must not reach the
  // tests that follow.
  SysNvMemSetFault(NvMemFault::kNone);
}

// A save writes only where bytes change: none changed, no semihosting call.
TEST_F(BoardNvMemTest, SaveWritesOnlyThePagesThatChange) {
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  std::string data(100, 'd');
  // The count is taken as a baseline and only differences are compared, so pages written earlier
  // do not matter.
  const std::uint32_t start = SysNvMemPagesWritten();
  ASSERT_EQ(SysNvMemSave(40, data.data(), data.size()), 0);  // 40..139: pages 0, 1 and 2
  EXPECT_EQ(SysNvMemPagesWritten() - start, 3u);
  fake_semihost::KillAfter(0);  // any host call now would end the run
  EXPECT_EQ(SysNvMemSave(40, data.data(), data.size()), 0);
  fake_semihost::KillAfter(-1);
  EXPECT_EQ(SysNvMemPagesWritten() - start, 3u);
  // Offset 40 lies in page 0 (bytes 0 to 63), so the count goes from 3 to 4 although all 100 bytes
  // are handed over again.
  data[0] = 'e';  // page 0 only
  ASSERT_EQ(SysNvMemSave(40, data.data(), data.size()), 0);
  EXPECT_EQ(SysNvMemPagesWritten() - start, 4u);
  EXPECT_EQ(ReadFile(path_).substr(40, 2), "ed");
}

TEST_F(BoardNvMemTest, ShortImageIsFilledBlank) {
  WriteFile(path_, "OS");
  ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
  EXPECT_EQ(ReadFile(path_), "OS" + std::string(kNvMemSize - 2, '\xFF'));
}

// qemu killed after each number of semihosting calls of a save: after the
// reboot the image holds the old record or the new one, never a mix.
TEST_F(BoardNvMemTest, KillDuringASaveLeavesTheOldOrTheNewImage) {
  // Old and new bytes differ at each of the record's 32 positions, so a partly written record
  // equals neither image.
  const std::string old_image(kNvMemSize, 'o');
  const std::string record(32, 'n');
  std::string new_image = old_image;
  new_image.replace(64, record.size(), record);
  bool saw_old = false;
  bool saw_new = false;
  // A budget of 0 fails the first host call of the save; larger budgets let it get further before
  // the kill.
  for (int calls = 0; calls <= 6; ++calls) {
    WriteFile(path_, old_image);
    WriteFile(path_ + ".new", "torn");  // a stale leftover of an earlier kill
    ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
    fake_semihost::KillAfter(calls);
    // The result is not checked, as a killed save may report failure whichever image survives.
    // What counts is the image found after the reopen, which runs with host calls working again.
    SysNvMemSave(64, record.data(), record.size());
    fake_semihost::KillAfter(-1);
    ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
    char image[kNvMemSize];
    ASSERT_EQ(SysNvMemLoad(0, image, sizeof image), 0);
    const std::string after(image, sizeof image);
    EXPECT_TRUE(after == old_image || after == new_image) << "killed after " << calls;
    saw_old = saw_old || after == old_image;
    saw_new = saw_new || after == new_image;
  }
  // Both outcomes must turn up. Otherwise the loop would also pass if no save ever took effect, or
  // if no budget were small enough to stop one.
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

class BoardSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_semihost::Reset(); }
  void TearDown() override { unlink(credentials_.c_str()); }
  std::string credentials_ = TempName("torva-board-credentials");
};

TEST_F(BoardSettingsTest, CommandLineCarriesPathsMaskAndNetworkSettings) {
  WriteFile(credentials_, "admin:pa ss\r\nsecond line\n");
  // %20 and %2C in the path stand for a space and a comma, as the expected "/tmp/a b,c.eeprom"
  // shows. From the credentials file only the first line is used, without its CR, and the space
  // inside the password stays.
  fake_semihost::SetCommandLine(
      "torva-board.elf --nvram /tmp/a%20b%2Cc.eeprom --discovery-mask "
      "255.255.0.0 --credentials-file " +
      credentials_ + " --request-timeout 5 --request-timeout 7 --heap 20000");
  board::LoadSettings();
  EXPECT_STREQ(board::NvramPath(), "/tmp/a b,c.eeprom");
  EXPECT_EQ(SysSettingDiscoveryMask(), inet_addr("255.255.0.0"));
  ASSERT_NE(SysSettingDirectoryCredentials(), nullptr);
  EXPECT_STREQ(SysSettingDirectoryCredentials(), "admin:pa ss");
  EXPECT_TRUE(board::Settings().request_timeout_s.given);
  EXPECT_EQ(board::Settings().request_timeout_s.value, 7u);  // the last one counts
  // This option is not on the command line, so Or() gives back the fallback passed to it.
  EXPECT_EQ(board::Settings().dhcp_timeout_ms.Or(60000), 60000u);
  EXPECT_EQ(board::Settings().heap_bytes.Or(0), 20000u);
  // The password must never appear in the error output.
  EXPECT_EQ(fake_semihost::Errors().find("pa ss"), std::string::npos);

  // Without a command line: the defaults, and no credentials.
  fake_semihost::SetCommandLine("");
  // A second load starts afresh: path, mask and credentials from the first one must not linger.
  board::LoadSettings();
  EXPECT_EQ(board::NvramPath(), nullptr);
  EXPECT_EQ(SysSettingDiscoveryMask(), 0xFFFFFFFFu);
  EXPECT_EQ(SysSettingDirectoryCredentials(), nullptr);
}

TEST_F(BoardSettingsTest, BadSettingsStopTheBoardWithStatus2) {
  WriteFile(credentials_, "no colon here\n");
  // 16383 is refused here while 20000 passes in the test above, so the smallest accepted heap lies
  // between them. The first credentials case fails on content, having no colon, and the second on
  // a file that cannot be opened.
  const struct {
    std::string arguments;
    const char* named;
  } cases[] = {
      {"--bogus 1", "'--bogus'"},
      {"--nvram", "'--nvram'"},
      {"--discovery-mask 1.2.3.x", "'--discovery-mask'"},
      {"--heap 16383", "'--heap'"},
      {"--credentials-file " + credentials_, "'--credentials-file'"},
      {"--credentials-file /nonexistent/credentials", "'--credentials-file'"},
  };
  for (const auto& c : cases) {
    // The error text has to start empty for each case: the last two name the same option, so a
    // leftover message would satisfy the check for the second.
    fake_semihost::Reset();
    fake_semihost::SetCommandLine("torva-board.elf " + c.arguments);
    try {
      board::LoadSettings();
      ADD_FAILURE() << c.arguments << " was accepted";
    } catch (const fake_semihost::Exited& exited) {
      EXPECT_EQ(exited.status, 2) << c.arguments;
    }
    EXPECT_NE(fake_semihost::Errors().find(c.named), std::string::npos) << fake_semihost::Errors();
  }
}

}  // namespace
