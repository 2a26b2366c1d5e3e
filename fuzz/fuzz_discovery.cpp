// The discovery callback SysDiscoveryHandler with the configuration records,
// fed a series of datagrams through one 128-byte buffer as the responder
// does (the buffer is never cleared between datagrams).
//
// Input: a flags byte (bit 0: saving to the EEPROM fails), then datagrams,
// each a length byte (1..128 from its low 7 bits, plus one) and that many
// bytes. The transaction id starts at 0x12345678 every run, so the seeds'
// set requests apply. After each datagram the result and the records are
// checked against the telegram rules.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net/discover.h"
#include "net/telegram.h"
#include "torva/netconfig.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace {

constexpr std::uint32_t kStartXid = 0x12345678;

void SetRecords() {
  confnet = NetConfigRecord{};
  confnet.record_size = 32;
  std::strcpy(confnet.interface_name, "eth0");
  const std::uint8_t mac[6] = {0x02, 0x00, 0xAB, 0x30, 0x00, 0x35};
  std::memcpy(confnet.mac_address, mac, sizeof mac);
  const std::uint8_t ip[4] = {192, 168, 1, 20}, mask[4] = {255, 255, 255, 0};
  std::memcpy(confnet.ip_address, ip, 4);
  std::memcpy(confnet.netmask, mask, 4);
  confos = OsConfigRecord{};
  std::strcpy(confos.host_name, "torva-device");
}

void CheckAnnouncement(const std::uint8_t* buffer) {
  using namespace telegram;
  fuzz::Check(LoadLe32(buffer) == xid, "announcement transaction id");
  fuzz::Check(buffer[kKind] == 1 && buffer[kVersion] == kVersionCurrent, "announcement kind");
  fuzz::Check(std::memcmp(buffer + kMacAddress, confnet.mac_address, 6) == 0 &&
                  std::memcmp(buffer + kIpAddress, confnet.ip_address, 4) == 0 &&
                  std::memcmp(buffer + kNetmask, confnet.netmask, 4) == 0 &&
                  std::memcmp(buffer + kGateway, confnet.gateway, 4) == 0 &&
                  std::memcmp(buffer + kStaticAddress, confnet.static_address, 4) == 0,
              "announcement addresses");
  fuzz::Check(std::memcmp(buffer + kHostName, confos.host_name, kAnnouncedNameLength) == 0,
              "announcement host name");
  for (std::size_t i = kAnnouncementLength; i < kBufferSize; ++i)
    fuzz::Check(buffer[i] == 0, "announcement not cleared beyond its 36 bytes");
}

void CheckApplied(const std::uint8_t* telegram, int length) {
  using namespace telegram;
  fuzz::Check(std::memcmp(confnet.mac_address, telegram + kMacAddress, 6) == 0 &&
                  std::memcmp(confnet.ip_address, telegram + kIpAddress, 4) == 0 &&
                  std::memcmp(confnet.netmask, telegram + kNetmask, 4) == 0 &&
                  std::memcmp(confnet.gateway, telegram + kGateway, 4) == 0 &&
                  std::memcmp(confnet.static_address, telegram + kStaticAddress, 4) == 0,
              "set request not applied to the network record");
  fuzz::Check(std::strcmp(confnet.interface_name, "eth0") == 0, "interface name changed");
  // The host name bytes the datagram carried are taken as they are.
  const int carried = std::max(
      0, std::min<int>(length - static_cast<int>(kHostName), static_cast<int>(kFullNameLength)));
  fuzz::Check(
      std::memcmp(confos.host_name, telegram + kHostName, static_cast<std::size_t>(carried)) == 0,
      "set request host name");
}

std::string image_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitHeap();
  // An EEPROM image of this process's own; tmpfs keeps the saves quick.
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  image_path = std::string(dir) + "/torva-fuzz-" + std::to_string(getpid()) + ".eeprom";
  fuzz::Check(SysNvMemOpen(image_path.c_str()) == 0, "EEPROM image");
  std::atexit([] { unlink(image_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telegram;
  fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  SysNvMemSetFault((flags & 1) != 0 ? NvMemFault::kWriteFails : NvMemFault::kNone);
  SetRecords();
  xid = kStartXid;
  // One buffer for the run, as the responder keeps one for its life; an
  // exact 128-byte block, so any step beyond it is caught.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(kBufferSize));
  std::memset(buffer, 0xA5, kBufferSize);

  const fuzz::HeapCheck heap;
  while (input.left() > 0) {
    const int length = (input.Byte() & 0x7F) + 1;
    const std::string datagram(input.Take(static_cast<std::size_t>(length)));
    std::memcpy(buffer, datagram.data(), datagram.size());
    const int used = static_cast<int>(datagram.size());
    if (used == 0) break;
    std::uint8_t before[kBufferSize];
    std::memcpy(before, buffer, kBufferSize);
    const NetConfigRecord net_before = confnet;
    const OsConfigRecord os_before = confos;
    const std::uint32_t xid_before = xid;

    const int reply = SysDiscoveryHandler(0x0A01A8C0, 40000, buffer, used);
    fuzz::Check(reply <= static_cast<int>(kBufferSize), "reply longer than the buffer");
    const bool valid_set = used >= static_cast<int>(kAnnouncementLength) && before[kKind] == 2 &&
                           LoadLe32(before) == xid_before && before[kVersion] >= kVersionMinimum;
    if (used >= static_cast<int>(kAnnouncementLength) && before[kKind] == 0) {
      fuzz::Check(reply == static_cast<int>(kAnnouncementLength), "a query got no announcement");
      CheckAnnouncement(buffer);
    } else if (valid_set) {
      fuzz::Check(reply <= 0, "a set request was answered");
      fuzz::Check(reply == ((flags & 1) != 0 ? -1 : 0), "set request result");
      CheckApplied(before, used);
    } else {
      fuzz::Check(reply <= 0, "an ignored telegram was answered");
      fuzz::Check(std::memcmp(&net_before, &confnet, sizeof confnet) == 0 &&
                      std::memcmp(&os_before, &confos, sizeof confos) == 0 && xid == xid_before,
                  "an ignored telegram changed the records");
    }
  }
  std::free(buffer);
  return 0;
}
