// The discovery responder (work in progress).
#include "net/discover.h"

DiscoveryOptions disopt{};
std::uint32_t xid = 0;
DiscoveryCallbackFunc discovery_callback = SysDiscoveryHandler;

int SysRegisterDiscovery(std::uint32_t, std::uint16_t, std::uint32_t) { return -1; }
DiscoveryCallbackFunc SysRegisterDiscoveryCallback(DiscoveryCallbackFunc callback) {
  DiscoveryCallbackFunc previous = discovery_callback;
  discovery_callback = callback;
  return previous;
}
int SysDiscoveryHandler(std::uint32_t, std::uint16_t, std::uint8_t*, int) { return -1; }
int SysDiscoveryAnnTele(std::uint8_t*) { return 0; }
int SysDiscoveryAppConf(std::uint8_t*) { return -1; }
void DiscoveryResponder(void*) {
  for (;;) SysSleep(60000);
}
