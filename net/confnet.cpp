// The network configuration record: RAM copy and its EEPROM image at 64.
#include <cstring>

#include "torva/netconfig.h"
#include "torva/nvmem.h"

NetConfigRecord confnet{};

namespace {
constexpr std::uint8_t kNetRecordSize = sizeof(NetConfigRecord);
}  // namespace

int SysNetLoadConfig(const char* ifname) {
  if (SysNvMemLoad(kNetConfigAddress, &confnet, sizeof confnet) != 0) return -1;
  // The name field may lack its NUL in a foreign image: compare within it.
  if (confnet.record_size == kNetRecordSize && ifname != nullptr &&
      std::strlen(ifname) < kInterfaceNameField &&
      std::strncmp(confnet.interface_name, ifname, kInterfaceNameField) == 0)
    return 0;
  std::memset(&confnet, 0, sizeof confnet);
  std::memset(confnet.mac_address, 0xFF, sizeof confnet.mac_address);
  return -1;
}

int SysNetSaveConfig() {
  confnet.record_size = kNetRecordSize;
  return SysNvMemSave(kNetConfigAddress, &confnet, sizeof confnet) == 0 ? 0 : -1;
}

std::uint32_t ConfigAddress(const std::uint8_t (&field)[4]) {
  std::uint32_t address;
  std::memcpy(&address, field, sizeof address);
  return address;
}

void SetConfigAddress(std::uint8_t (&field)[4], std::uint32_t address) {
  std::memcpy(field, &address, sizeof address);
}
