#include "nvmem_guard.h"

#include "torva/kernel.h"
#include "torva/nvmem.h"
#include "torva/port_extensions.h"

namespace services {
namespace {

NvMemFault fault = NvMemFault::kNone;
std::uint32_t pages_written = 0;

// The chip's write cycle, which the device polls for (up to 19 polls 1 ms
// apart); one poll's wait is charged per page.
constexpr std::uint32_t kPageWriteMs = 1;

bool InRange(std::uint32_t address, std::size_t length) {
  return address <= kNvMemSize && length <= kNvMemSize - address;
}

}  // namespace

bool NvMemMayLoad(std::uint32_t address, std::size_t length) {
  return fault != NvMemFault::kNoChip && InRange(address, length);
}

bool NvMemMaySave(std::uint32_t address, std::size_t length) {
  return fault == NvMemFault::kNone && InRange(address, length);
}

void NvMemPagesWritten(std::uint32_t pages) {
  pages_written += pages;
  SysSleep(pages * kPageWriteMs);
}

}  // namespace services

void SysNvMemSetFault(NvMemFault new_fault) { services::fault = new_fault; }

std::uint32_t SysNvMemPagesWritten() { return services::pages_written; }
