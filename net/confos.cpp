// The OS configuration record: RAM copy and its EEPROM image at 0. The host
// name is "torva" from power-up on; the platform's start-up sets it and then
// takes the name a valid stored record holds.
#include <cstring>

#include "torva/netconfig.h"
#include "torva/nvmem.h"

OsConfigRecord confos{0, {0, 0}, {'t', 'o', 'r', 'v', 'a'}};

namespace {
constexpr std::uint8_t kOsRecordSize = sizeof(OsConfigRecord);
}  // namespace

int SysSaveConfig() {
  confos.tag[0] = 'O';
  confos.tag[1] = 'S';
  confos.record_size = kOsRecordSize;
  return SysNvMemSave(kOsConfigAddress, &confos, sizeof confos) == 0 ? 0 : -1;
}

int SysLoadConfig() {
  if (SysNvMemLoad(kOsConfigAddress, &confos, sizeof confos) != 0) return -1;
  if (confos.record_size != kOsRecordSize || confos.tag[0] != 'O' || confos.tag[1] != 'S')
    return -1;
  return 0;
}
