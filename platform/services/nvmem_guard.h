// The EEPROM's guards, the same on every port: the address range, the fault
// mode the tests set (SysNvMemSetFault), and the page writes' count and
// write cycle (SysNvMemPagesWritten). The port keeps only its image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace services {

// True when [address, address + length) may be read: in range and the
// chip answers.
bool NvMemMayLoad(std::uint32_t address, std::size_t length);
// True when it may be written: in range and no fault at all.
bool NvMemMaySave(std::uint32_t address, std::size_t length);
// `pages` pages were written: counted, and their write cycle waited for.
void NvMemPagesWritten(std::uint32_t pages);

}  // namespace services
