// torva-discover's input parsing, telegrams and output, without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "discover_core.h"
#include "net/telegram.h"

namespace {

using namespace discover;

// The bad strings reach different checks in ParseMac: wrong length, the digit 'g', a '-' after a
// first ':'. The last one is 17 characters long, so it passes the length check and fails because
// its third character is '0', not a separator.
TEST(DiscoverParse, MacAddresses) {
  EXPECT_EQ(ParseMac("02:00:00:30:00:35"), (Mac{0x02, 0, 0, 0x30, 0, 0x35}));
  EXPECT_EQ(ParseMac("AA-bb-CC-dd-EE-ff"), (Mac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  for (const char* bad : {"", "02:00:00:30:00", "02:00:00:30:00:35:", "02:00:00:30:00:3g",
                          "02:00-00:30:00:35", "0200.0030.0035", "02:00:00:30:00:355",
                          "2:00:00:30:00:35 "})
    EXPECT_FALSE(ParseMac(bad).has_value()) << bad;
}

TEST(DiscoverParse, Ipv4Addresses) {
  EXPECT_EQ(ParseIpv4("192.168.192.35"), (Ipv4{192, 168, 192, 35}));
  EXPECT_EQ(ParseIpv4("0.0.0.0"), (Ipv4{}));
  EXPECT_EQ(ParseIpv4("255.255.255.255"), (Ipv4{255, 255, 255, 255}));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4",
                          "1..2.3", "1.2.3.-4", "01.2.3.4", "1.2.3.4/24", "a.b.c.d", "1234.1.1.1"})
    EXPECT_FALSE(ParseIpv4(bad).has_value()) << bad;
}

// Lays out an announcement by hand, so the parser is checked against literal offsets: id at 0, MAC
// at 6, address at 12, mask at 16, gateway at 20, fixed address at 24 (zero, so DHCP), name at 28.
std::vector<std::uint8_t> Announcement(const char* name8) {
  std::vector<std::uint8_t> data(36, 0);
  telegram::StoreLe32(data.data(), 0xA1B2C3D4);
  data[telegram::kKind] = 1;
  data[telegram::kVersion] = 0x10;
  const std::uint8_t fields[22] = {0x02, 0, 0, 0x30, 0, 0x35, 10,  0, 0, 5, 255,
                                   255,  0, 0, 10,   0, 0,    1,   0, 0, 0, 0};
  std::memcpy(data.data() + 6, fields, sizeof fields);
  // Copies at most 8 bytes, which end exactly at byte 36; a shorter name is followed by the zeros
  // already there.
  std::memcpy(data.data() + 28, name8, std::min<std::size_t>(std::strlen(name8), 8));
  return data;
}

TEST(DiscoverTelegrams, AnnouncementIsReadAndOtherDatagramsAreNot) {
  auto data = Announcement("torva");
  const auto device = ParseAnnouncement(data.data(), data.size(), Ipv4{10, 0, 0, 5});
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->transaction_id, 0xA1B2C3D4u);
  EXPECT_EQ(FormatMac(device->mac), "02:00:00:30:00:35");
  EXPECT_EQ(FormatIpv4(device->ip), "10.0.0.5");
  EXPECT_EQ(FormatIpv4(device->mask), "255.255.0.0");
  EXPECT_EQ(FormatIpv4(device->gateway), "10.0.0.1");
  EXPECT_EQ(device->name, "torva");

  // A full 8-byte name has no terminator in the telegram.
  data = Announcement("workshop");
  EXPECT_EQ(ParseAnnouncement(data.data(), data.size(), {})->name, "workshop");

  // One byte short of the 36 an announcement needs.
  EXPECT_FALSE(ParseAnnouncement(data.data(), 35, {}).has_value());
  const auto query = BuildQuery();
  EXPECT_EQ(query.size(), 36u);
  EXPECT_FALSE(ParseAnnouncement(query.data(), query.size(), {}).has_value())
      << "our own looped-back query is not a device";
}

TEST(DiscoverTelegrams, SetRequestChangesOnlyTheGivenFields) {
  const auto data = Announcement("workshop");
  const Device device = *ParseAnnouncement(data.data(), data.size(), {});
  Changes changes;
  changes.fixed = Ipv4{10, 0, 0, 50};
  changes.name = "sixteen-bytes-ok";
  const auto request = BuildSetRequest(device, changes);
  ASSERT_EQ(request.size(), 44u);
  EXPECT_EQ(telegram::LoadLe32(request.data()), 0xA1B2C3D4u) << "the announced id";
  EXPECT_EQ(request[telegram::kKind], 2);
  EXPECT_EQ(request[telegram::kVersion], 0x10);
  // MAC, address, mask and gateway as announced; fixed address and name new.
  EXPECT_EQ(std::memcmp(request.data() + 6, data.data() + 6, 18), 0);
  EXPECT_EQ(std::memcmp(request.data() + 24, "\x0a\x00\x00\x32", 4), 0);
  EXPECT_EQ(std::memcmp(request.data() + 28, "sixteen-bytes-ok", 16), 0);

  // Without a new name the announced one is kept, zero-padded.
  const auto keep = BuildSetRequest(device, Changes{});
  // The literal holds 8 letters and 8 explicit NULs, so the comparison covers the whole 16-byte
  // field.
  EXPECT_EQ(std::memcmp(keep.data() + 28, "workshop\0\0\0\0\0\0\0\0", 16), 0);

  // Applied keeps the full 16-byte name, while Shows compares with its first 8 bytes, "sixteen-";
  // uncut, the name would not match.
  Device after = Applied(device, changes);
  after.name = after.name.substr(0, 8);  // as the device announces it
  EXPECT_TRUE(Shows(after, changes));
  EXPECT_FALSE(Shows(device, changes));
}

TEST(DiscoverOutput, TableAndJson) {
  auto data = Announcement("a\"b\\c\x01");
  std::vector<Device> devices{*ParseAnnouncement(data.data(), data.size(), {})};
  const std::string table = FormatTable(devices);
  EXPECT_NE(table.find("MAC"), std::string::npos);
  EXPECT_NE(table.find("02:00:00:30:00:35  10.0.0.5         255.255.0.0      10.0.0.1         "
                       "DHCP             a\"b\\c?"),
            std::string::npos)
      << table;
  EXPECT_EQ(FormatJson(devices),
            "[\n  {\"mac\": \"02:00:00:30:00:35\", \"ip\": \"10.0.0.5\", \"mask\": "
            "\"255.255.0.0\", \"gateway\": \"10.0.0.1\", \"fixed_address\": null, \"dhcp\": "
            "true, \"host_name\": \"a\\\"b\\\\c\\u0001\"}\n]\n");
  // The null and the true in the JSON must both flip, as they derive from this one field.
  devices[0].fixed = Ipv4{10, 0, 0, 50};
  EXPECT_NE(FormatJson(devices).find("\"fixed_address\": \"10.0.0.50\", \"dhcp\": false"),
            std::string::npos);
  EXPECT_EQ(FormatJson({}), "[]\n");
}

}  // namespace
