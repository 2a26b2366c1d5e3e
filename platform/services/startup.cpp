// Start-up rules shared by the ports.
#include <cstring>

#include "services.h"
#include "torva/netconfig.h"

namespace services {

void LoadHostName() {
  OsConfigRecord power_up{};
  std::memcpy(power_up.host_name, "torva", 5);
  confos = power_up;
  // Only the name is taken: the rest of the RAM copy keeps its power-up
  // state, and a rejected image (which the load does not reset) is undone.
  // An erased or foreign image, or a record without a name, leaves "torva".
  if (SysLoadConfig() == 0 && confos.host_name[0] != '\0')
    std::memcpy(power_up.host_name, confos.host_name, sizeof power_up.host_name);
  confos = power_up;
}

}  // namespace services
