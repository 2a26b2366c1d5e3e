// Host mode's interface set-up: the record writes and the gateway rule, the
// DHCP set-up's fixed, stored and MAC rules, routes and address texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/netif_backend.h"
#include "platform/host/options.h"
#include "support/heap_guard.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/netif.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace {

// The first number stays in the lowest byte, which is first in memory on a little-endian host:
// Ip(192, 168, 192, 35) is 0x23C0A8C0. Unsigned parameters keep d << 24 well defined for d above
// 127.
constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  // Network order: the first byte in memory is a.
  return a | b << 8 | c << 16 | d << 24;
}

constexpr std::uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35};
constexpr std::uint8_t kOtherMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Interface, routes, confnet and the record image are state of the whole process, so the fixture
// blanks them around each test. The device registration is the exception: it is made once and
// stays.
class NetIf : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    char name[] = "/tmp/torva-netif-XXXXXX";
    // mkstemp is used only for a unique name. The empty file is removed again, so SysNvMemOpen
    // starts from a missing image and creates a blank one.
    close(mkstemp(name));
    unlink(name);
    path_ = name;
    ASSERT_EQ(SysNvMemOpen(path_.c_str()), 0);
    SysNvMemSetFault(NvMemFault::kNone);
    // An earlier test in the same process may have registered eth0 already, and then the
    // registration is skipped.
    if (SysDeviceLookup("eth0") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devEth0, 0, 0), 0);
    }
    host::ResetInterfaceForTest();
    std::memset(&confnet, 0, sizeof confnet);
  }
  void TearDown() override {
    // Routes take heap memory, so they are dropped before the base fixture's TearDown.
    host::ResetInterfaceForTest();
    SysNvMemSetFault(NvMemFault::kNone);
    unlink(path_.c_str());
    HeapTest::TearDown();
  }
  // Reads the record back through the storage calls, so a test can tell what was saved from what
  // is only in confnet. A failed load is reported but does not stop the calling test.
  static NetConfigRecord Stored() {
    NetConfigRecord stored;
    EXPECT_EQ(SysNvMemLoad(kNetConfigAddress, &stored, sizeof stored), 0);
    return stored;
  }
  std::string path_;
};

TEST_F(NetIf, SetUpWritesAndSavesTheRecord) {
  // An address outside both subnets used below, so a set-up that wrote this field would show.
  SetConfigAddress(confnet.static_address, Ip(10, 9, 8, 7));
  SetConfigAddress(confnet.gateway, Ip(192, 168, 192, 1));
  ASSERT_EQ(SysNetIfConfig("eth0", kMac, Ip(192, 168, 192, 35), 0), 0);

  EXPECT_STREQ(confnet.interface_name, "eth0");
  EXPECT_EQ(std::memcmp(confnet.mac_address, kMac, 6), 0);
  EXPECT_EQ(ConfigAddress(confnet.ip_address), Ip(192, 168, 192, 35));
  EXPECT_EQ(ConfigAddress(confnet.netmask), Ip(255, 255, 255, 0));    // for a mask of 0
  EXPECT_EQ(ConfigAddress(confnet.gateway), Ip(192, 168, 192, 1));    // inside the subnet: kept
  EXPECT_EQ(ConfigAddress(confnet.static_address), Ip(10, 9, 8, 7));  // never touched
  const NetConfigRecord stored = Stored();
  EXPECT_EQ(stored.record_size, 32);
  // Comparing every byte shows that the record was saved after its last change in RAM, record_size
  // included.
  EXPECT_EQ(std::memcmp(&stored, &confnet, sizeof stored), 0);

  const host::InterfaceView eth = host::CurrentInterface();
  EXPECT_TRUE(eth.present);
  EXPECT_EQ(std::memcmp(eth.mac, kMac, 6), 0);
  EXPECT_EQ(eth.address, Ip(192, 168, 192, 35));
  host::RouteView routes[4];
  // There is room for four routes, so an unwanted extra one would be counted. The gateway kept in
  // the record adds no default route here, unlike in the DHCP set-up.
  ASSERT_EQ(host::CurrentRoutes(routes, 4), 1);  // the subnet route, no default route
  EXPECT_EQ(routes[0].destination, Ip(192, 168, 192, 0));
  EXPECT_EQ(routes[0].mask, Ip(255, 255, 255, 0));
  EXPECT_EQ(routes[0].gateway, 0u);

  // A new address replaces the subnet route.
  ASSERT_EQ(SysNetIfConfig("eth0", nullptr, Ip(10, 0, 0, 5), Ip(255, 0, 0, 0)), 0);
  ASSERT_EQ(host::CurrentRoutes(routes, 4), 1);
  EXPECT_EQ(routes[0].destination, Ip(10, 0, 0, 0));
}

TEST_F(NetIf, GatewayRule) {
  struct Case {
    std::uint32_t stored, address, mask, given, expected;
  };
  const Case cases[] = {
      {Ip(192, 168, 1, 1), Ip(192, 168, 1, 50), Ip(255, 255, 255, 0), 0, Ip(192, 168, 1, 1)},
      {Ip(192, 168, 1, 1), Ip(10, 0, 0, 5), Ip(255, 0, 0, 0), 0, 0},
      {Ip(192, 168, 1, 1), Ip(10, 0, 0, 5), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1), Ip(10, 0, 0, 1)},
      {Ip(10, 0, 0, 1), Ip(10, 0, 0, 5), Ip(255, 0, 0, 0), Ip(10, 0, 0, 254), Ip(10, 0, 0, 254)},
      {0, Ip(10, 0, 0, 5), Ip(255, 0, 0, 0), 0, 0},
      {Ip(192, 168, 1, 1), Ip(192, 168, 1, 50), 0, 0, Ip(192, 168, 1, 1)},  // mask 0 is /24
      {Ip(192, 168, 2, 1), Ip(192, 168, 1, 50), 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The interface is not reset between rows, so each row must first put back its own stored
    // gateway over the one the previous row left.
    SetConfigAddress(confnet.gateway, c.stored);
    ASSERT_EQ(host::InterfaceSetUp(c.address, c.mask, c.given), 0);
    EXPECT_EQ(ConfigAddress(confnet.gateway), c.expected)
        << SysInetNtoa(c.stored) << " then " << SysInetNtoa(c.address);
  }
}

TEST_F(NetIf, FailuresOfTheSetUp) {
  EXPECT_NE(SysNetIfConfig("eth1", kMac, Ip(10, 0, 0, 5), 0), 0);  // no such interface
  EXPECT_EQ(SysDhcpIfConfig("eth1", kMac, 60000), -1);
  // The unknown name is refused before anything reaches the interface.
  EXPECT_EQ(host::CurrentInterface().address, 0u);

  // A record that cannot be stored fails the call, but the interface and
  // the RAM copy have the new settings.
  SysNvMemSetFault(NvMemFault::kWriteFails);
  EXPECT_NE(SysNetIfConfig("eth0", kMac, Ip(10, 0, 0, 5), 0), 0);
  EXPECT_EQ(host::CurrentInterface().address, Ip(10, 0, 0, 5));
  EXPECT_EQ(ConfigAddress(confnet.ip_address), Ip(10, 0, 0, 5));
  EXPECT_EQ(confnet.record_size, 32);

  // The write fault is cleared first, so the next failure can come only from the heap.
  SysNvMemSetFault(NvMemFault::kNone);
  SysHeapFailAfter(0);  // no memory for the subnet route
  EXPECT_NE(SysNetIfConfig("eth0", kMac, Ip(10, 0, 0, 6), 0), 0);
  // A negative count ends the forced failures; otherwise later allocations would fail too.
  SysHeapFailAfter(-1);
  // Still the address of the previous call. A missing route leaves the old address in place,
  // whereas a failed save leaves the new one.
  EXPECT_EQ(host::CurrentInterface().address, Ip(10, 0, 0, 5));
}

TEST_F(NetIf, DhcpSetUpUsesTheFixedAddressWithoutDhcp) {
  SetConfigAddress(confnet.static_address, Ip(172, 16, 0, 9));
  SetConfigAddress(confnet.netmask, Ip(255, 255, 0, 0));
  SetConfigAddress(confnet.gateway, Ip(172, 16, 0, 1));
  // A different stored address, to show that the fixed one takes precedence and replaces it in the
  // record.
  SetConfigAddress(confnet.ip_address, Ip(10, 0, 0, 5));
  ASSERT_EQ(SysDhcpIfConfig("eth0", kMac, 60000), 0);
  EXPECT_EQ(ConfigAddress(confnet.ip_address), Ip(172, 16, 0, 9));
  EXPECT_EQ(ConfigAddress(confnet.gateway), Ip(172, 16, 0, 1));
  EXPECT_EQ(host::CurrentInterface().address, Ip(172, 16, 0, 9));
  EXPECT_EQ(Stored().record_size, 32);
  // The stored gateway is the default route.
  host::RouteView routes[4];
  // The subnet route comes first and the default route second; the checks below depend on that
  // order.
  ASSERT_EQ(host::CurrentRoutes(routes, 4), 2);
  EXPECT_EQ(routes[0].destination, Ip(172, 16, 0, 0));
  EXPECT_EQ(routes[1].destination, 0u);
  EXPECT_EQ(routes[1].mask, 0u);
  EXPECT_EQ(routes[1].gateway, Ip(172, 16, 0, 1));
}

// When DHCP brings no address, the stored one is used and the call still returns 0, but only if
// both address and netmask are set. Otherwise the result is -1, with no address and no routes. A
// stored gateway adds the default route, which makes the count 2.
TEST_F(NetIf, DhcpFailureFallsBackToTheStoredAddressOnly) {
  struct Case {
    std::uint32_t ip, mask, static_address, gateway;
    int result;
    std::uint32_t address;  // the interface's afterwards
    int routes;             // the subnet route, and the default route through the gateway
  };
  const std::uint32_t gateway = Ip(192, 168, 0, 1);
  const Case cases[] = {
      {Ip(192, 168, 0, 20), Ip(255, 255, 255, 0), 0, gateway, 0, Ip(192, 168, 0, 20), 2},
      {Ip(192, 168, 0, 20), Ip(255, 255, 255, 0), 0, 0, 0, Ip(192, 168, 0, 20), 1},
      // static_address AND netmask is 0: not a fixed address, DHCP is tried.
      {Ip(192, 168, 0, 20), Ip(255, 255, 255, 0), Ip(0, 0, 0, 77), 0, 0, Ip(192, 168, 0, 20), 1},
      {Ip(192, 168, 0, 20), 0, 0, gateway, -1, 0, 0},  // no mask: no stored address
      {0, Ip(255, 255, 255, 0), Ip(0, 0, 0, 1), gateway, -1, 0, 0},
      {0, 0, 0, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    host::ResetInterfaceForTest();
    std::memset(&confnet, 0, sizeof confnet);
    SetConfigAddress(confnet.ip_address, c.ip);
    SetConfigAddress(confnet.netmask, c.mask);
    SetConfigAddress(confnet.static_address, c.static_address);
    SetConfigAddress(confnet.gateway, c.gateway);
    EXPECT_EQ(SysDhcpIfConfig("eth0", kMac, 60000), c.result) << SysInetNtoa(c.ip);
    EXPECT_EQ(host::CurrentInterface().address, c.address);
    host::RouteView routes[4];
    ASSERT_EQ(host::CurrentRoutes(routes, 4), c.routes) << SysInetNtoa(c.ip);
    // Only with two routes is routes[1] filled in.
    if (c.routes == 2) {
      EXPECT_EQ(routes[1].gateway, gateway);
    }
  }
}

TEST_F(NetIf, MacRule) {
  // No MAC of its own: the caller's is taken, into the record too.
  EXPECT_EQ(SysDhcpIfConfig("eth0", kMac, 60000), -1);
  // The call failed for want of an address, yet the MAC was taken: it is set independently of the
  // DHCP result.
  EXPECT_EQ(std::memcmp(host::CurrentInterface().mac, kMac, 6), 0);
  EXPECT_EQ(std::memcmp(confnet.mac_address, kMac, 6), 0);
  // Once it has one, a caller's MAC changes nothing.
  EXPECT_EQ(SysDhcpIfConfig("eth0", kOtherMac, 60000), -1);
  EXPECT_EQ(std::memcmp(host::CurrentInterface().mac, kMac, 6), 0);

  // Without a caller's MAC the stored record's is loaded and used.
  host::ResetInterfaceForTest();
  // Five bytes, so the terminating zero is copied too.
  std::memcpy(confnet.interface_name, "eth0", 5);
  std::memcpy(confnet.mac_address, kOtherMac, 6);
  SetConfigAddress(confnet.ip_address, Ip(192, 168, 0, 20));
  SetConfigAddress(confnet.netmask, Ip(255, 255, 255, 0));
  ASSERT_EQ(SysNetSaveConfig(), 0);
  // With the RAM copy wiped after the save, the MAC and address checked below can come only from
  // the stored image.
  std::memset(&confnet, 0, sizeof confnet);
  // The result is 0 because the loaded record also brings an address and a netmask, which serve as
  // the fallback.
  EXPECT_EQ(SysDhcpIfConfig("eth0", nullptr, 60000), 0);
  EXPECT_EQ(std::memcmp(host::CurrentInterface().mac, kOtherMac, 6), 0);
  EXPECT_EQ(host::CurrentInterface().address, Ip(192, 168, 0, 20));
}

// A route needs a device and memory for its entry. Both refused calls return -1 and leave the list
// as it was, so only the first route is counted.
TEST_F(NetIf, Routes) {
  EXPECT_EQ(SysIpRouteAdd(0, 0, Ip(192, 168, 192, 1), &devEth0), 0);
  EXPECT_EQ(SysIpRouteAdd(0, 0, Ip(192, 168, 192, 1), nullptr), -1);
  SysHeapFailAfter(0);
  EXPECT_EQ(SysIpRouteAdd(0, 0, Ip(192, 168, 192, 2), &devEth0), -1);
  SysHeapFailAfter(-1);
  host::RouteView routes[4];
  ASSERT_EQ(host::CurrentRoutes(routes, 4), 1);
  EXPECT_EQ(routes[0].gateway, Ip(192, 168, 192, 1));
}

TEST(AddressText, BothWays) {
  EXPECT_EQ(SysInetAddr("192.168.192.35"), Ip(192, 168, 192, 35));
  EXPECT_EQ(SysInetAddr("0.0.0.0"), 0u);
  // The valid broadcast address has the same value as the error result, so a caller cannot tell
  // the two apart by the return value.
  EXPECT_EQ(SysInetAddr("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(SysInetAddr("192.168.192.256"), 0xFFFFFFFFu);
  EXPECT_EQ(SysInetAddr("not an address"), 0xFFFFFFFFu);
  EXPECT_EQ(SysInetAddr(nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(SysInetNtoa(Ip(192, 168, 192, 35)), "192.168.192.35");
  EXPECT_STREQ(SysInetNtoa(0), "0.0.0.0");
  EXPECT_STREQ(SysInetNtoa(0xFFFFFFFFu), "255.255.255.255");
  char* first = SysInetNtoa(Ip(1, 2, 3, 4));
  // Both calls return the same pointer, so a caller that needs two texts at once must copy the
  // first.
  EXPECT_EQ(SysInetNtoa(Ip(5, 6, 7, 8)), first);  // one buffer, overwritten
  EXPECT_STREQ(first, "5.6.7.8");
}

TEST(EthernetDevice, MissingLanInterfaceFailsTheRegistration) {
  // In this style the child runs the test binary afresh, so eth0 is not yet registered there by an
  // earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the changed ifname does not reach other tests. Exit
  // status 0 means that the registration returned -1 and the later set-up failed as well; the
  // message must also appear on standard error.
  EXPECT_EXIT(
      {
        host::CurrentOptions().ifname = "torvanone0";
        const int registered = SysRegisterDevice(&devEth0, 0, 0);
        const int configured = SysNetIfConfig("eth0", kMac, Ip(10, 0, 0, 5), 0);
        std::exit(registered == -1 && configured != 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "there is no interface 'torvanone0'");
}

}  // namespace
