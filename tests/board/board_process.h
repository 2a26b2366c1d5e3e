// The board image in place of build/torva: BoardProcess and Ask, beside the
// other ports' firmware (tests/app/helper_firmware.h).
#pragma once

#include "helper_firmware.h"
