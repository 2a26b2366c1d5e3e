// The firmware on a virtual LAN: start-up with and without a DHCP server,
// the discovery responder against a peer in the PC namespace, and the PC
// tool against one and several devices. Needs root (namespaces); skips
// otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "helper_lan.h"
#include "net/telegram.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;

#define REQUIRE_LAN(lan)                                                     \
  if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";  \
  ASSERT_TRUE((lan).ok()) << (lan).error()

constexpr std::uint16_t kPort = telegram::kPort;

std::vector<std::uint8_t> Telegram(std::uint8_t kind, std::size_t length) {
  std::vector<std::uint8_t> data(length, 0);
  if (length > telegram::kKind) data[telegram::kKind] = kind;
  if (length > telegram::kVersion) data[telegram::kVersion] = telegram::kVersionCurrent;
  return data;
}

std::string Address(const std::vector<std::uint8_t>& data, std::size_t offset) {
  return std::to_string(data[offset]) + "." + std::to_string(data[offset + 1]) + "." +
         std::to_string(data[offset + 2]) + "." + std::to_string(data[offset + 3]);
}

std::string Interface(const VirtualLan& lan, int k, const char* what) {
  return lan.InDevice(k, std::string("ip -4 ") + what + " show dev eth0 2>/dev/null || ip -4 " +
                             what)
      .output;
}

TEST(LanStartUp, DhcpLeaseThenStoredRecordOnTheNextStart) {
  VirtualLan lan(1, true);
  REQUIRE_LAN(lan);
  std::string address;
  {
    Firmware device(lan, 1);
    ASSERT_TRUE(device.WaitForConsole(" ready\n", 20s)) << device.Console() << device.Errors();
    address = device.LeasedAddress();
    ASSERT_NE(address, "") << device.Console();
    EXPECT_NE(Interface(lan, 1, "addr").find("inet " + address + "/24"), std::string::npos);
    EXPECT_NE(Interface(lan, 1, "route").find("default via 10.77.0.1"), std::string::npos);
    // The host name went out as option 12.
    EXPECT_NE(lan.Leases().find("02:00:00:30:00:35 " + address + " torva "), std::string::npos)
        << lan.Leases();
  }
  const auto record = ReadEeprom(lan.Eeprom(1), 64, 32);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(record[0], 32);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 1), "eth0");
  EXPECT_EQ(std::memcmp(record.data() + 10, "\x02\x00\x00\x30\x00\x35", 6), 0);
  EXPECT_EQ(Address(record, 16), address);
  EXPECT_EQ(Address(record, 20), "255.255.255.0");
  EXPECT_EQ(Address(record, 24), "10.77.0.1");

  // Path 1: the stored record; the server grants the same address again.
  Firmware again(lan, 1);
  ASSERT_TRUE(again.WaitForConsole(" ready\n", 20s)) << again.Console();
  EXPECT_NE(again.Console().find("Configure eth0...OK\n" + address + " ready\n"),
            std::string::npos)
      << again.Console();
  // LAN mode serves the device's own port 80, as a browser on the PC expects.
  const CommandResult page = lan.InPc(
      "curl -s -o /dev/null -w '%{http_code}' --retry 5 --retry-connrefused "
      "--retry-delay 1 http://" +
      address + "/");
  EXPECT_EQ(page.output, "200") << again.Errors();
}

TEST(LanStartUp, NoServerFixedFallbackThenStoredAddress) {
  VirtualLan lan(1, false);
  REQUIRE_LAN(lan);
  {
    Firmware device(lan, 1, {"--dhcp-timeout", "1500"});
    ASSERT_TRUE(device.WaitForConsole(" ready\n", 15s)) << device.Console() << device.Errors();
    EXPECT_NE(device.Console().find("Configure eth0...initial boot...No DHCP...hard coded "
                                    "gate...OK\n192.168.192.35 ready\n"),
              std::string::npos)
        << device.Console();
    EXPECT_NE(Interface(lan, 1, "addr").find("inet 192.168.192.35/24"), std::string::npos);
    EXPECT_NE(Interface(lan, 1, "route").find("default via 192.168.192.1"), std::string::npos);
  }
  const auto record = ReadEeprom(lan.Eeprom(1), 64, 32);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(Address(record, 16), "192.168.192.35");
  EXPECT_EQ(Address(record, 28), "0.0.0.0") << "no fixed address was stored";

  // Path 1: DHCP fails again and the stored address is used; no fallback.
  Firmware again(lan, 1, {"--dhcp-timeout", "1500"});
  ASSERT_TRUE(again.WaitForConsole(" ready\n", 15s)) << again.Console();
  EXPECT_NE(again.Console().find("Configure eth0...OK\n192.168.192.35 ready\n"),
            std::string::npos)
      << again.Console();
  EXPECT_NE(Interface(lan, 1, "addr").find("inet 192.168.192.35/24"), std::string::npos);
}

// One device at the fallback address 192.168.192.35/24; the PC has an
// address in that subnet (192.168.192.10) and one outside it (10.77.0.1).
class LanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
    ASSERT_TRUE(lan_.ok()) << lan_.error();
    ASSERT_EQ(lan_.InPc("ip addr add 192.168.192.10/24 dev eth0").status, 0);
    listener_ = std::make_unique<Peer>(lan_.Namespace("pc"), "0.0.0.0", kPort);
    local_ = std::make_unique<Peer>(lan_.Namespace("pc"), "192.168.192.10", 0);
    remote_ = std::make_unique<Peer>(lan_.Namespace("pc"), "10.77.0.1", 0);
    ASSERT_TRUE(listener_->ok() && local_->ok() && remote_->ok());
  }

  void Start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> all = {"--dhcp-timeout", "1000"};
    all.insert(all.end(), options.begin(), options.end());
    device_ = std::make_unique<Firmware>(lan_, 1, all);
    ASSERT_TRUE(device_->WaitForConsole(" ready\n", 15s)) << device_->Console();
  }

  // A query and its answer; waits out the responder's pause first.
  std::optional<Peer::Datagram> Ask(Peer& from, std::size_t length = 36) {
    std::this_thread::sleep_for(150ms);
    listener_->Drain();
    from.SendTo("192.168.192.35", kPort, Telegram(0, length));
    return listener_->ReceiveAnnouncement(1500ms);
  }

  void SendSet(std::uint32_t id, std::uint8_t version, const char* name,
               const char* fixed = "\xC0\xA8\xC0\x4D") {
    std::vector<std::uint8_t> set = Telegram(2, 44);
    telegram::StoreLe32(set.data(), id);
    set[telegram::kVersion] = version;
    const std::uint8_t fields[22] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35, 192, 168, 192, 35, 255,
                                     255,  255,  0,    192,  168,  192,  1};
    std::memcpy(set.data() + 6, fields, 18);
    std::memcpy(set.data() + 24, fixed, 4);
    std::memcpy(set.data() + 28, name, std::strlen(name));
    std::this_thread::sleep_for(150ms);
    local_->SendTo("192.168.192.35", kPort, set);
    std::this_thread::sleep_for(300ms);  // applied and saved
  }

  static std::uint32_t Id(const Peer::Datagram& announcement) {
    return telegram::LoadLe32(announcement.data.data());
  }

  VirtualLan lan_{1, false};
  std::unique_ptr<Peer> listener_, local_, remote_;
  std::unique_ptr<Firmware> device_;
};

TEST_F(LanDiscovery, AnnouncementsQueriesAndReplyAddresses) {
  Start();
  const auto hello = listener_->ReceiveAnnouncement(4s);
  ASSERT_TRUE(hello.has_value()) << "the start-up announcement";
  EXPECT_EQ(hello->to, "255.255.255.255");
  EXPECT_EQ(hello->data.size(), 36u);
  EXPECT_EQ(Address(hello->data, 12), "192.168.192.35");

  // 35 bytes: no answer; 36 and more than 128: an announcement of 36.
  std::this_thread::sleep_for(150ms);
  local_->SendTo("192.168.192.35", kPort, Telegram(0, 35));
  EXPECT_FALSE(listener_->ReceiveAnnouncement(600ms).has_value());
  for (std::size_t length : {36, 200}) {
    const auto reply = Ask(*local_, length);
    ASSERT_TRUE(reply.has_value()) << length;
    EXPECT_EQ(reply->data.size(), 36u);
    // Same subnet: to the sender's address, on the discovery port although
    // the query left from another port.
    EXPECT_EQ(reply->to, "192.168.192.10");
  }
  // Another subnet: by limited broadcast.
  const auto far = Ask(*remote_);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->to, "255.255.255.255");
}

TEST_F(LanDiscovery, SetRequestOnceAndTheNextStartUsesTheFixedAddress) {
  Start();
  ASSERT_TRUE(listener_->ReceiveAnnouncement(4s).has_value());
  const auto before = Ask(*local_);
  ASSERT_TRUE(before.has_value());
  const std::uint32_t id = Id(*before);

  // An old version and ids one off are ignored.
  SendSet(id, 0x0F, "old-version");
  SendSet(id + 1, 0x10, "one-above");
  SendSet(id - 1, 0x10, "one-below");
  auto now = Ask(*local_);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(Id(*now), id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now->data.data() + 28), 5), "torva");

  SendSet(id, 0x10, "workshop-bench-1");
  now = Ask(*local_);
  ASSERT_TRUE(now.has_value());
  const std::uint32_t new_id = Id(*now);
  EXPECT_NE(new_id, id);
  EXPECT_EQ(Address(now->data, 24), "192.168.192.77");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now->data.data() + 28), 8), "workshop")
      << "cut to 8 bytes";
  const auto os = ReadEeprom(lan_.Eeprom(1), 0, 19);
  ASSERT_EQ(os.size(), 19u);
  EXPECT_EQ(std::memcmp(os.data(), "\x13OSworkshop-bench-1", 19), 0);

  // The same request again changes nothing.
  SendSet(id, 0x10, "second-time");
  now = Ask(*local_);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(Id(*now), new_id);

  // The next start takes the fixed address without asking DHCP (whose
  // wait would show: 20 s).
  device_.reset();
  const auto started = std::chrono::steady_clock::now();
  device_ = std::make_unique<Firmware>(lan_, 1, std::vector<std::string>{"--dhcp-timeout", "20000"});
  ASSERT_TRUE(device_->WaitForConsole(" ready\n", 10s)) << device_->Console();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(device_->Console().find("Configure eth0...OK\n192.168.192.77 ready\n"),
            std::string::npos)
      << device_->Console();
  EXPECT_NE(Interface(lan_, 1, "addr").find("inet 192.168.192.77/24"), std::string::npos);
  EXPECT_NE(Interface(lan_, 1, "route").find("default via 192.168.192.1"), std::string::npos);
}

TEST_F(LanDiscovery, MaskAdmittingNoSenderStillAnnouncesAtStart) {
  Start({"--discovery-mask", "0.0.0.0"});
  ASSERT_TRUE(listener_->ReceiveAnnouncement(4s).has_value());
  EXPECT_FALSE(Ask(*local_).has_value());
  EXPECT_FALSE(Ask(*remote_).has_value());
}

// The PC tool against several devices, each with a MAC of its own.
TEST(LanTool, ScanAndSetSeveralDevices) {
  constexpr int kDevices = 3;
  VirtualLan lan(kDevices, true);
  REQUIRE_LAN(lan);
  std::vector<std::unique_ptr<Firmware>> devices;
  for (int k = 1; k <= kDevices; ++k) {
    SeedEeprom(lan.Eeprom(k), {0x02, 0x54, 0x56, 0, 0, static_cast<std::uint8_t>(k)});
    devices.push_back(std::make_unique<Firmware>(lan, k));
  }
  for (auto& device : devices)
    ASSERT_TRUE(device->WaitForConsole(" ready\n", 20s)) << device->Console();

  const std::string tool = TORVA_DISCOVER_BINARY;
  // A device answers only after its start-up announcement, up to 2.5 s after
  // its start, so the scan waits longer than that.
  CommandResult scan = lan.InPc(tool + " scan --timeout 4");
  ASSERT_EQ(scan.status, 0) << scan.output;
  for (int k = 1; k <= kDevices; ++k)
    EXPECT_NE(scan.output.find("02:54:56:00:00:0" + std::to_string(k) + "  10.77.0."),
              std::string::npos)
        << scan.output;

  const CommandResult set = lan.InPc(tool + " set 02:54:56:00:00:02 --static 10.77.0.50 --name "
                                            "bench-2");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("next start"), std::string::npos) << set.output;
  EXPECT_NE(set.output.find("10.77.0.50       bench-2"), std::string::npos) << set.output;

  scan = lan.InPc(tool + " scan --json --timeout 2");
  EXPECT_NE(scan.output.find("\"mac\": \"02:54:56:00:00:02\""), std::string::npos);
  EXPECT_NE(scan.output.find("\"fixed_address\": \"10.77.0.50\", \"dhcp\": false, "
                             "\"host_name\": \"bench-2\""),
            std::string::npos)
      << scan.output;
  EXPECT_EQ(std::count(scan.output.begin(), scan.output.end(), '{'), kDevices) << scan.output;

  const CommandResult gone = lan.InPc(tool + " set 02:54:56:00:00:09 --dhcp --timeout 1");
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.output.find("no device 02:54:56:00:00:09 answered"), std::string::npos);
}

// A device at the fallback address is outside every subnet of the PC, which
// is when a person most needs to readdress it: the set request must reach it
// as the queries do.
TEST(LanTool, SetReachesADeviceOutsideThePcsSubnets) {
  VirtualLan lan(1, false);
  REQUIRE_LAN(lan);
  Firmware device(lan, 1, {"--dhcp-timeout", "1000"});
  ASSERT_TRUE(device.WaitForConsole("192.168.192.35 ready\n", 15s)) << device.Console();

  const std::string tool = TORVA_DISCOVER_BINARY;
  const CommandResult set = lan.InPc(tool + " set 02:00:00:30:00:35 --static 10.77.0.60 --mask "
                                            "255.255.255.0 --timeout 4");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("10.77.0.60"), std::string::npos) << set.output;
}

}  // namespace
