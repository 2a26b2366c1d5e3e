// Product settings (being written).
#include "torva/settings.h"

const char* SysSettingDirectoryCredentials() { return nullptr; }
std::uint32_t SysSettingDiscoveryMask() { return 0xFFFFFFFFu; }
