// The whole firmware on a chip whose writes all fail: the interface and
// discovery set-ups report the failed saves, the RAM copies keep the new
// values, and the image keeps what it held.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "helper_process.h"
#include "net/telegram.h"
#include "platform/host/options.h"
#include "platform/host/port_kernel.h"
#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/nvmem.h"
#include "torva/port.h"
#include "torva/port_extensions.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kBanner[] = "\n\r\n\rTorvaOS 4.2.1 HTTP Daemon...";

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Queries the device's discovery port on loopback and reads the broadcast
// answers, as the PC tool does against a device in host mode.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(int port) : port_(port) {
    listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const timeval wait{0, 500000};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in local = Address(0x7FFFFFFFu);  // the host's broadcast stands in for the LAN's
    bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~DiscoveryClient() {
    close(listener_);
    close(sender_);
  }

  void Send(const Bytes& telegram) {
    const sockaddr_in to = Address(INADDR_LOOPBACK);
    sendto(sender_, telegram.data(), telegram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }

  // Queries until an announcement comes (the responder waits up to 2.5 s
  // before its first); empty when none did.
  Bytes Announcement() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      Send(Bytes(telegram::kAnnouncementLength, 0));
      std::array<std::uint8_t, 256> buffer{};
      const ssize_t n = recv(listener_, buffer.data(), buffer.size(), 0);
      if (n == static_cast<ssize_t>(telegram::kAnnouncementLength))
        return Bytes(buffer.begin(), buffer.begin() + n);
    }
    return {};
  }

 private:
  sockaddr_in Address(std::uint32_t host_order) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host_order);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    return address;
  }
  int port_;
  int listener_ = -1;
  int sender_ = -1;
};

class FailingWritesTest : public ::testing::Test {
 protected:
  void TearDown() override { unlink(nvram_.c_str()); }

  // Boots the firmware as the program does, with every EEPROM write failing.
  void Boot() {
    torva_ = std::make_unique<TorvaProcess>([this] {
      host::Options& options = host::CurrentOptions();
      options.http_port = 0;
      options.discovery_port = static_cast<std::uint16_t>(discovery_port_);
      options.nvram = nvram_.c_str();
      if (SysHeapInit(options.heap) != 0 || SysNvMemOpen(nvram_.c_str()) != 0) return 3;
      SysNvMemSetFault(NvMemFault::kWriteFails);
      host::Boot([](void*) { app::main(); }, nullptr);
    });
    ASSERT_TRUE(torva_->WaitConsole("ready\n")) << torva_->console() << torva_->errors();
  }

  static Bytes SetRequest(std::uint32_t xid) {
    Bytes request(telegram::kSetRequestLength, 0);
    telegram::StoreLe32(&request[telegram::kTransactionId], xid);
    request[telegram::kKind] = static_cast<std::uint8_t>(telegram::Kind::kSetConfig);
    request[telegram::kVersion] = telegram::kVersionCurrent;
    const std::uint8_t fields[] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // MAC
                                   10,   9,    8,    7,                 // address
                                   255,  255,  0,    0,                 // mask
                                   10,   9,    0,    1,                 // gateway
                                   10,   9,    8,    7};                // fixed address
    std::memcpy(&request[telegram::kMacAddress], fields, sizeof fields);
    std::memcpy(&request[telegram::kHostName], "unsaved-name", 12);
    return request;
  }

  std::string nvram_ = TempPath("torva-nvfault");
  int discovery_port_ = std::stoi(FreeUdpPort());
  std::unique_ptr<TorvaProcess> torva_;
};

TEST_F(FailingWritesTest, FallbackStartFailsAndSetRequestsChangeOnlyRam) {
  WriteFile(nvram_, Bytes(kNvMemSize, 0xFF));
  DiscoveryClient client(discovery_port_);
  Boot();
  // The fallback interface is configured but its record is not stored:
  // "failed", no route; the RAM copy shows the address all the same.
  EXPECT_EQ(torva_->console(), std::string(kBanner) +
                                   "Configure eth0...initial boot...No DHCP...failed\n\r"
                                   "192.168.192.35 ready\n\r");

  const Bytes before = client.Announcement();
  ASSERT_EQ(before.size(), telegram::kAnnouncementLength);
  const Bytes fallback = {0x02, 0x00, 0x00, 0x30, 0x00, 0x35, 192, 168, 192, 35,
                          255,  255,  255,  0,    0,    0,    0,   0,   0,   0,   0, 0};
  EXPECT_EQ(Bytes(before.begin() + telegram::kMacAddress, before.begin() + telegram::kHostName),
            fallback);

  const Bytes request = SetRequest(telegram::LoadLe32(before.data()));
  client.Send(request);
  Bytes after;
  for (int attempt = 0; attempt < 5 && (after.empty() || after == before); ++attempt)
    after = client.Announcement();
  ASSERT_EQ(after.size(), telegram::kAnnouncementLength);
  // Applied in RAM (new transaction, new fields, the name cut to 8 bytes)...
  EXPECT_NE(telegram::LoadLe32(after.data()), telegram::LoadLe32(before.data()));
  EXPECT_EQ(Bytes(after.begin() + telegram::kMacAddress, after.end()),
            Bytes(request.begin() + telegram::kMacAddress,
                  request.begin() + telegram::kAnnouncementLength));
  // ...never answered, and nothing reached the chip.
  EXPECT_EQ(ReadFile(nvram_), Bytes(kNvMemSize, 0xFF));
}

TEST_F(FailingWritesTest, StoredFixedAddressStillComesUp) {
  Bytes image(kNvMemSize, 0xFF);
  const Bytes record = {32,  'e', 't', 'h', '0', 0,   0,   0,  0,  0, 0x02, 0x10, 0x20, 0x30, 0x40,
                        0x50, 10, 1,   2,   3,   255, 255, 0,  0,  0, 0,    0,    0,    10,   1,
                        2,    3};
  ASSERT_EQ(record.size(), sizeof(NetConfigRecord));
  std::copy(record.begin(), record.end(), image.begin() + kNetConfigAddress);
  WriteFile(nvram_, image);
  Boot();
  // The DHCP set-up reports the address in use, saved or not.
  EXPECT_EQ(torva_->console(), std::string(kBanner) + "Configure eth0...OK\n\r10.1.2.3 ready\n\r");
  EXPECT_EQ(ReadFile(nvram_), image);
}

}  // namespace
