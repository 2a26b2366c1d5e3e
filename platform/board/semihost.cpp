// ARM semihosting: the debug channel through which qemu gives the firmware
// host files (the EEPROM image, the settings) and its exit status. A call
// is `svc 0xab` in Thumb state (`bkpt 0xab` on an M-profile processor) with
// the operation in r0 and its argument block in r1; qemu answers it without
// taking the exception.
#include <cstring>

#include "board.h"

namespace {

enum Op : int {
  kOpen = 0x01,
  kClose = 0x02,
  kWrite = 0x05,
  kRead = 0x06,
  kFlen = 0x0C,
  kRename = 0x0F,
  kCmdline = 0x15,
  kExitExtended = 0x20,
};
constexpr std::uintptr_t kApplicationExit = 0x20026;
constexpr int kModeAppend = 8;  // ":tt" in mode "a" is the host's standard error

int Call(int op, const void* block) {
  register int r0 asm("r0") = op;
  register const void* r1 asm("r1") = block;
#if __ARM_ARCH_PROFILE == 'M'
  asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
#else
  asm volatile("svc 0xab" : "+r"(r0) : "r"(r1) : "memory");
#endif
  return r0;
}

int error_handle = -2;  // opened on first use

}  // namespace

namespace board::semihost {

int Open(const char* path, int mode) {
  const std::uintptr_t block[] = {reinterpret_cast<std::uintptr_t>(path),
                                  static_cast<std::uintptr_t>(mode), std::strlen(path)};
  return Call(kOpen, block);
}

int Close(int handle) {
  const std::uintptr_t block[] = {static_cast<std::uintptr_t>(handle)};
  return Call(kClose, block);
}

int Write(int handle, const void* data, std::size_t length) {
  const std::uintptr_t block[] = {static_cast<std::uintptr_t>(handle),
                                  reinterpret_cast<std::uintptr_t>(data), length};
  return Call(kWrite, block);
}

int Read(int handle, void* buffer, std::size_t length) {
  const std::uintptr_t block[] = {static_cast<std::uintptr_t>(handle),
                                  reinterpret_cast<std::uintptr_t>(buffer), length};
  return Call(kRead, block);
}

long Length(int handle) {
  const std::uintptr_t block[] = {static_cast<std::uintptr_t>(handle)};
  return Call(kFlen, block);
}

int Rename(const char* from, const char* to) {
  const std::uintptr_t block[] = {reinterpret_cast<std::uintptr_t>(from), std::strlen(from),
                                  reinterpret_cast<std::uintptr_t>(to), std::strlen(to)};
  return Call(kRename, block);
}

bool CommandLine(char* buffer, std::size_t size) {
  std::uintptr_t block[] = {reinterpret_cast<std::uintptr_t>(buffer), size};
  if (size == 0 || Call(kCmdline, block) != 0) return false;
  buffer[block[1] < size ? block[1] : size - 1] = '\0';
  return true;
}

void Error(const char* text) {
  if (error_handle == -2) error_handle = Open(":tt", kModeAppend);
  if (error_handle >= 0) Write(error_handle, text, std::strlen(text));
}

void Exit(int status) {
  const std::uintptr_t block[] = {kApplicationExit, static_cast<std::uintptr_t>(status)};
  Call(kExitExtended, block);
  for (;;) {
  }
}

}  // namespace board::semihost
