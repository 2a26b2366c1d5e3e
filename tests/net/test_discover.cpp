// The discovery responder's telegram logic, in-process: the built-in
// callback, the announcement, set requests and the per-datagram rules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/discover.h"
#include "net/telegram.h"
#include "platform/host/port_kernel.h"
#include "support/heap_guard.h"
#include "torva/netconfig.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace {

using Buffer = std::array<std::uint8_t, telegram::kBufferSize>;

// Each octet is cast before its shift, because shifting an int of 128 or more left by 24 would
// leave the range of int. Octets must be 0 to 255, as nothing masks them. Ip(192, 168, 192, 35)
// gives 0x23C0A8C0, which a little-endian host stores as C0 A8 C0 23.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
  // Network order in memory: a is the first byte.
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
         static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// Four different bytes, so a wrong byte order shows: the telegram must carry them as 78 56 34 12.
constexpr std::uint32_t kXid = 0x12345678;

// Puts the globals that the responder works on (confnet, confos, xid, disopt) into a known state
// and opens an EEPROM image for the running test. Tests fill buffer_, pass it through Handle, then
// compare the reply, the records in RAM and the records read back from the image.
class DiscoveryTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    image_ = ::testing::TempDir() + "discover_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".eeprom";
    // A file left by an interrupted run would otherwise supply old records.
    std::remove(image_.c_str());
    ASSERT_EQ(SysNvMemOpen(image_.c_str()), 0);
    SysNvMemSetFault(NvMemFault::kNone);
    confnet = NetConfigRecord{};
    std::strcpy(confnet.interface_name, "eth0");
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35};
    std::memcpy(confnet.mac_address, mac, 6);
    SetConfigAddress(confnet.ip_address, Ip(192, 168, 192, 35));
    SetConfigAddress(confnet.netmask, Ip(255, 255, 255, 0));
    SetConfigAddress(confnet.gateway, Ip(192, 168, 192, 1));
    confos = OsConfigRecord{};
    std::strcpy(confos.host_name, "torva");
    xid = kXid;
    // An applied set request adds the tick count to the id: make it non-zero.
    kernel::SetTickCount(1000);
    // All mask bits set admits any sender; the sender mask test narrows it.
    disopt = DiscoveryOptions{0xFFFFFFFFu, telegram::kPort, 1};
    buffer_.fill(0xAA);  // stale bytes of an earlier datagram
  }
  void TearDown() override {
    SysNvMemSetFault(NvMemFault::kNone);
    std::remove(image_.c_str());
    HeapTest::TearDown();
  }

  // The buffer is both request and reply. The result is the reply's length, 0 for a set request
  // that was applied, or -1 for a refusal or a failed save. `length` is only the claimed datagram
  // size: bytes beyond it are still in the buffer, which lets tests check how stale data is
  // treated.
  int Handle(std::size_t length) {
    return SysDiscoveryHandler(Ip(192, 168, 192, 7), 40000, buffer_.data(),
                               static_cast<int>(length));
  }

  // A set request built the way the PC tool builds one.
  void BuildSetRequest(std::uint32_t transaction_id, std::uint8_t version, const char* name) {
    std::uint8_t* b = buffer_.data();
    telegram::StoreLe32(b + telegram::kTransactionId, transaction_id);
    b[telegram::kKind] = static_cast<std::uint8_t>(telegram::Kind::kSetConfig);
    b[telegram::kVersion] = version;
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(b + telegram::kMacAddress, mac, 6);
    // Address, netmask, gateway and static address lie next to each other in the telegram, so one
    // 16-byte copy fills all four.
    const std::uint32_t fields[4] = {Ip(10, 0, 0, 9), Ip(255, 255, 0, 0), Ip(10, 0, 0, 1),
                                     Ip(10, 0, 0, 9)};
    std::memcpy(b + telegram::kIpAddress, fields, sizeof fields);
    // Clearing first pads a short name with zeros. A name of 16 characters fills the field and
    // leaves no terminator; a longer one would run past it.
    std::memset(b + telegram::kHostName, 0, telegram::kFullNameLength);
    std::memcpy(b + telegram::kHostName, name, std::strlen(name));
  }

  // Reads the record back from the image, so a change made only in RAM can't pass as saved. EXPECT
  // is used because ASSERT can't return from a function with a result.
  static NetConfigRecord StoredNet() {
    NetConfigRecord stored{};
    EXPECT_EQ(SysNvMemLoad(kNetConfigAddress, &stored, sizeof stored), 0);
    return stored;
  }
  static OsConfigRecord StoredOs() {
    OsConfigRecord stored{};
    EXPECT_EQ(SysNvMemLoad(kOsConfigAddress, &stored, sizeof stored), 0);
    return stored;
  }

  std::string image_;
  Buffer buffer_{};
};

TEST_F(DiscoveryTest, QueryNeedsThirtySixBytesAndIsAnsweredWithTheAnnouncement) {
  buffer_[telegram::kKind] = 0;
  EXPECT_EQ(Handle(35), -1);
  // Byte 40 lies behind the 36-byte announcement, whose builder clears the rest of the buffer;
  // 0xAA here shows that no reply was begun.
  EXPECT_EQ(buffer_[40], 0xAA) << "a refused telegram leaves the buffer alone";
  // Transaction id and version of a query are not compared.
  EXPECT_EQ(Handle(36), 36);
  buffer_.fill(0xAA);
  // The previous answer left kind 1 in the buffer, which the handler would ignore, so the query
  // has to be set up again.
  buffer_[telegram::kKind] = 0;
  EXPECT_EQ(Handle(128), 36);
}

TEST_F(DiscoveryTest, AnnouncementCarriesTheRecordsAndClearsTheRest) {
  std::strcpy(confos.host_name, "workshop-7");  // longer than 8: cut
  SetConfigAddress(confnet.static_address, Ip(192, 168, 192, 50));
  ASSERT_EQ(SysDiscoveryAnnTele(buffer_.data()), 36);
  // In order: id (4 bytes), kind, version, MAC (6), four addresses (16) and the first 8 name
  // bytes, 36 in total.
  const std::uint8_t expected[36] = {
      0x78, 0x56, 0x34, 0x12, 1,   0x10, 0x02, 0x00, 0x00, 0x30, 0x00, 0x35,
      192,  168,  192,  35,   255, 255,  255,  0,    192,  168,  192,  1,
      192,  168,  192,  50,   'w', 'o',  'r',  'k',  's',  'h',  'o',  'p'};
  EXPECT_EQ(std::memcmp(buffer_.data(), expected, sizeof expected), 0);
  // The 0xAA fill from SetUp must be gone, or bytes of an earlier datagram would remain behind the
  // announcement.
  for (std::size_t i = 36; i < buffer_.size(); ++i) ASSERT_EQ(buffer_[i], 0) << "byte " << i;
}

TEST_F(DiscoveryTest, KindsOtherThanQueryAndSetAreIgnored) {
  for (std::uint8_t kind : {1, 3, 0xFF}) {
    // 44 bytes are enough for a full set request, so only the kind can cause the refusal. Kind 1
    // is the announcement itself.
    buffer_[telegram::kKind] = kind;
    EXPECT_EQ(Handle(44), -1) << "kind " << int{kind};
  }
  EXPECT_EQ(xid, kXid);
}

TEST_F(DiscoveryTest, SetRequestRewritesBothRecordsOnceAndChangesTheId) {
  BuildSetRequest(kXid, 0x10, "bench-16-chars!!");
  EXPECT_EQ(Handle(44), 0) << "applied, and never answered";
  EXPECT_NE(xid, kXid);

  const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The same checks run on the copy in RAM and on the one read back from the EEPROM.
  for (const NetConfigRecord& net : {confnet, StoredNet()}) {
    EXPECT_EQ(net.record_size, 32);
    EXPECT_STREQ(net.interface_name, "eth0") << "not taken from the telegram";
    EXPECT_EQ(std::memcmp(net.mac_address, mac, 6), 0);
    EXPECT_EQ(ConfigAddress(net.ip_address), Ip(10, 0, 0, 9));
    EXPECT_EQ(ConfigAddress(net.netmask), Ip(255, 255, 0, 0));
    EXPECT_EQ(ConfigAddress(net.gateway), Ip(10, 0, 0, 1));
    EXPECT_EQ(ConfigAddress(net.static_address), Ip(10, 0, 0, 9));
  }
  for (const OsConfigRecord& os : {confos, StoredOs()}) {
    EXPECT_EQ(os.record_size, 19);
    EXPECT_EQ(os.tag[0], 'O');
    EXPECT_EQ(os.tag[1], 'S');
    // The name fills its field without a terminator, so a string comparison would read past the
    // end.
    EXPECT_EQ(std::memcmp(os.host_name, "bench-16-chars!!", 16), 0) << "all 16, no NUL";
  }

  // The same settings once more, with the new id: taken, and nothing is
  // written, as no byte of either record changes.
  const std::uint32_t pages = SysNvMemPagesWritten();
  const std::uint32_t taken = xid;
  BuildSetRequest(taken, 0x10, "bench-16-chars!!");
  EXPECT_EQ(Handle(44), 0);
  EXPECT_EQ(SysNvMemPagesWritten(), pages);
  // The id moves on even when no page was written; it marks a request as taken, not as saved.
  EXPECT_NE(xid, taken);

  // The same request again: the id has moved on, nothing changes.
  const std::uint32_t moved = xid;
  // Uses the first id, now outdated, with a different name, so that wrongly applying it would show
  // in host_name.
  BuildSetRequest(kXid, 0x10, "again");
  EXPECT_EQ(Handle(44), -1);
  EXPECT_EQ(xid, moved);
  EXPECT_EQ(std::memcmp(confos.host_name, "bench-16-chars!!", 16), 0);

  // A query now shows the new settings and the new id.
  buffer_[telegram::kKind] = 0;
  ASSERT_EQ(Handle(36), 36);
  EXPECT_EQ(telegram::LoadLe32(buffer_.data()), moved);
  EXPECT_EQ(std::memcmp(buffer_.data() + telegram::kMacAddress, mac, 6), 0);
  EXPECT_EQ(std::memcmp(buffer_.data() + telegram::kHostName, "bench-16", 8), 0);
}

TEST_F(DiscoveryTest, SetRequestWithWrongIdOrOldVersionIsIgnored) {
  struct Case {
    std::uint32_t id;
    std::uint8_t version;
  } cases[] = {{kXid + 1, 0x10}, {kXid - 1, 0x10}, {kXid, 0x0F}, {kXid, 0x00}};
  for (const Case& c : cases) {
    BuildSetRequest(c.id, c.version, "intruder");
    EXPECT_EQ(Handle(44), -1) << std::hex << c.id << " v" << int{c.version};
    // A refusal must not change the id; the later cases and the accepted request at the end still
    // depend on kXid.
    EXPECT_EQ(xid, kXid);
    EXPECT_STREQ(confos.host_name, "torva");
    EXPECT_EQ(ConfigAddress(confnet.ip_address), Ip(192, 168, 192, 35));
  }
  BuildSetRequest(kXid, 0x11, "newer");  // a later version is accepted
  EXPECT_EQ(Handle(44), 0);
  EXPECT_STREQ(confos.host_name, "newer");
}

TEST_F(DiscoveryTest, ShortSetRequestTakesZeroForTheNameBytesItLacks) {
  BuildSetRequest(kXid, 0x10, "");
  // The datagram carries 36 bytes; bytes 36.. still hold an older datagram.
  std::memcpy(buffer_.data() + telegram::kHostName, "abcdefgh", 8);
  // The name starts at byte 28, so a length of 40 covers 12 name bytes: "abcdefgh" and four X. The
  // X bytes from 40 on are outside the datagram and must not reach the record; the last four name
  // bytes become zero instead.
  std::memset(buffer_.data() + 36, 'X', buffer_.size() - 36);
  EXPECT_EQ(Handle(40), 0);
  EXPECT_EQ(std::memcmp(confos.host_name, "abcdefghXXXX\0\0\0\0", 16), 0);
  EXPECT_EQ(std::memcmp(StoredOs().host_name, "abcdefghXXXX\0\0\0\0", 16), 0);
}

TEST_F(DiscoveryTest, FailedSaveKeepsTheNewValuesInRamAndSendsNothing) {
  SysNvMemSetFault(NvMemFault::kWriteFails);
  BuildSetRequest(kXid, 0x10, "unsaved");
  EXPECT_EQ(Handle(44), -1);
  // Here -1 doesn't mean that nothing happened: the id has changed and the RAM records hold the
  // new values, so repeating the request with the old id would be refused.
  EXPECT_NE(xid, kXid);
  EXPECT_STREQ(confos.host_name, "unsaved");
  EXPECT_EQ(ConfigAddress(confnet.static_address), Ip(10, 0, 0, 9));
}

TEST_F(DiscoveryTest, SenderMaskAdmitsOnlySendersWithoutBitsOutsideIt) {
  struct Case {
    std::uint32_t mask, sender;
    bool admitted;
  } cases[] = {
      {0xFFFFFFFFu, Ip(192, 168, 192, 7), true},
      {0, Ip(192, 168, 192, 7), false},
      {0, 0, true},
      {Ip(192, 168, 192, 255), Ip(192, 168, 192, 7), true},
      {Ip(192, 168, 192, 255), Ip(192, 168, 193, 7), false},
  };
  for (const Case& c : cases) {
    disopt.sender_mask = c.mask;
    EXPECT_EQ(DiscoverySenderAdmitted(c.sender), c.admitted)
        << std::hex << c.mask << " " << c.sender;
  }
}

TEST_F(DiscoveryTest, ReplyGoesToLocalSendersAndByBroadcastElsewhere) {
  EXPECT_EQ(DiscoveryReplyAddress(Ip(192, 168, 192, 7)), Ip(192, 168, 192, 7));
  EXPECT_EQ(DiscoveryReplyAddress(Ip(192, 168, 193, 7)), 0xFFFFFFFFu);
  EXPECT_EQ(DiscoveryReplyAddress(Ip(127, 0, 0, 1)), 0xFFFFFFFFu);
  // The rule follows the record as it is now; no mask makes everyone local.
  SetConfigAddress(confnet.netmask, 0);
  EXPECT_EQ(DiscoveryReplyAddress(Ip(10, 1, 2, 3)), Ip(10, 1, 2, 3));
}

TEST_F(DiscoveryTest, CallbackCanBeReplacedAndRestored) {
  // Registering returns the callback that was set before, and null is accepted as a value.
  const DiscoveryCallbackFunc original = SysRegisterDiscoveryCallback(nullptr);
  EXPECT_EQ(original, &SysDiscoveryHandler);
  EXPECT_EQ(discovery_callback, nullptr);
  // Returns null because the slot was just emptied. It also puts the handler back for later tests,
  // as SetUp doesn't reset discovery_callback.
  EXPECT_EQ(SysRegisterDiscoveryCallback(original), nullptr);
  EXPECT_EQ(discovery_callback, &SysDiscoveryHandler);
}

}  // namespace
