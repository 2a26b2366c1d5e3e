// Non-volatile memory (being written).
#include "torva/nvmem.h"

int SysNvMemLoad(std::uint32_t, void*, std::size_t) { return -1; }
int SysNvMemSave(std::uint32_t, const void*, std::size_t) { return -1; }
int SysNvMemOpen(const char*) { return -1; }
void SysNvMemSetFault(NvMemFault) {}
