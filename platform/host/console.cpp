// The serial console "uart0" (being written).
#include "torva/netif.h"

DeviceRecord devDebug0{nullptr, "uart0", 0, 0, 0, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
