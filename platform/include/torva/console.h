// The serial console: the device "uart0", output only.
#pragma once

#include "torva/device.h"

extern DeviceRecord devDebug0;

// Console ioctl: set the bit rate to the 32-bit value pointed to.
inline constexpr int kIoctlBitRate = 257;
