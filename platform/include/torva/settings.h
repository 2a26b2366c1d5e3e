// Product settings that have no built-in value; the port supplies them at
// installation time (the hosted port: options and the environment).
#pragma once

#include <cstdint>

// Credentials of the protected directory, "user:password", or null when none
// were configured (the directory then admits nobody). Never log them.
const char* SysSettingDirectoryCredentials();
// The discovery sender mask, an address in network order used as a bit mask.
std::uint32_t SysSettingDiscoveryMask();
