// The board image on the virtual LAN (scripts/lan run K --board): qemu's
// controller on a tap on the bridge gets its address from the PC's DHCP
// server, the PC tool finds and readdresses it, it serves the start page,
// and scripts/lan down ends it. Needs root, the board's cross toolchain and
// qemu; skips otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper_lan.h"
#include "support/built_in.h"

namespace {

using namespace lan_test;
using namespace std::chrono_literals;

// A blank image: the board starts on the firmware's fallback MAC.
constexpr char kMac[] = "02:00:00:30:00:35";
// qemu boots slowly on a loaded machine.
constexpr auto kBoot = 90s;

std::string Address(const std::vector<std::uint8_t>& data, std::size_t offset) {
  return std::to_string(data[offset]) + "." + std::to_string(data[offset + 1]) + "." +
         std::to_string(data[offset + 2]) + "." + std::to_string(data[offset + 3]);
}

// The start page as a browser on the PC gets it. The board resets a
// connection that arrives before a service thread waits, so curl asks again.
std::string StartPage(const VirtualLan& lan, const std::string& address) {
  return lan.InPc("curl -s --retry 20 --retry-all-errors --retry-delay 1 http://" + address + "/")
      .output;
}

TEST(LanBoard, DhcpScanStartPageThenSetAndRebootOntoTheFixedAddress) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to build network namespaces";
  if (std::string(TORVA_BOARD_IMAGE).empty())
    GTEST_SKIP() << "no board image: arm-none-eabi-g++ or qemu-system-arm is missing";
  VirtualLan lan(1, true);
  ASSERT_TRUE(lan.ok()) << lan.error();
  const OnBoard board{TORVA_BOARD_IMAGE};
  const std::string tool = TORVA_DISCOVER_BINARY;
  const std::string page = BuiltInFile("index.html");
  ASSERT_FALSE(page.empty());

  {
    Firmware device(lan, 1, board);
    ASSERT_TRUE(device.WaitForConsole(" ready\n", kBoot)) << device.Console() << device.Errors();
    const std::string address = device.LeasedAddress();
    ASSERT_NE(address, "") << device.Console();
    EXPECT_NE(lan.Leases().find(std::string(kMac) + " " + address + " "), std::string::npos)
        << lan.Leases();

    const CommandResult scan = lan.InPc(tool + " scan --count 1 --timeout 10");
    ASSERT_EQ(scan.status, 0) << scan.output << device.Errors();
    EXPECT_NE(scan.output.find(std::string(kMac) + "  " + address + " "), std::string::npos)
        << scan.output;
    EXPECT_EQ(StartPage(lan, address), page);

    const CommandResult set = lan.InPc(tool + " set " + kMac + " --static 10.77.0.50 --timeout 10");
    ASSERT_EQ(set.status, 0) << set.output;
  }
  const auto record = ReadEeprom(lan.Eeprom(1), 64, 32);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(Address(record, 28), "10.77.0.50");

  // The reboot takes the fixed address from the same image.
  Firmware device(lan, 1, board);
  ASSERT_TRUE(device.WaitForConsole(" ready\n", kBoot)) << device.Console() << device.Errors();
  EXPECT_NE(device.Console().find("Configure eth0...OK\n10.77.0.50 ready\n"), std::string::npos)
      << device.Console();
  const CommandResult scan = lan.InPc(tool + " scan --count 1 --timeout 10");
  EXPECT_NE(scan.output.find(std::string(kMac) + "  10.77.0.50 "), std::string::npos)
      << scan.output;
  EXPECT_EQ(StartPage(lan, "10.77.0.50"), page);

  // down ends the running board (the script waits for qemu) with status 0.
  const CommandResult down = lan.Script("down");
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_EQ(device.Ended(), std::optional<int>(0)) << device.Errors();
}

}  // namespace
