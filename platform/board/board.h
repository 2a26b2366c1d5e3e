// The board's services for the rest of its port (networking, start-up):
// interrupts, the idle thread's hooks, the network's start-up and the
// semihosting channel to the host that runs qemu.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// Calls `handler` in interrupt context whenever line `irq` of the board's
// interrupt controller (board_map.h) is active and enables the line. The
// handler never calls the kernel: it quietens its source and leaves a flag
// for an idle hook. False for a bad line.
bool IrqAttach(int irq, void (*handler)());

// Runs `hook` in the idle thread (thread context, interrupts on) before each
// wait for an interrupt and after each wake-up; it may make threads ready
// (kernel::Wake) but must not block. At most 4 hooks. False when full.
bool IdleHookAdd(void (*hook)());

// The networking part's start-up: runs once in the thread "main" after the
// kernel is up and before the application. The stubs' version does nothing.
void NetInit();

// Semihosting (ARM's debug channel, which qemu serves with
// -semihosting-config enable=on,target=native).
namespace semihost {
// Opens a host file; mode is the semihosting mode number (0 "r", 1 "rb",
// 4 "w", 5 "wb", 8 "a", ...). The handle, or -1.
int Open(const char* path, int mode);
int Close(int handle);
// Bytes NOT transferred (0: all of them), or -1.
int Write(int handle, const void* data, std::size_t length);
int Read(int handle, void* buffer, std::size_t length);
long Length(int handle);
int Rename(const char* from, const char* to);
// The command line qemu was given with -semihosting-config arg=... into
// `buffer` (NUL-terminated); false when there is none.
bool CommandLine(char* buffer, std::size_t size);
// Text on the host's standard error (the port's own messages).
void Error(const char* text);
// Ends qemu with `status`.
[[noreturn]] void Exit(int status);
}  // namespace semihost

// The start-up's configuration from the command line (settings.cpp).
const char* NvramPath();
void LoadSettings();
// The port's settings given to scripts/board, read once by LoadSettings
// into this record; the transports take their values from it.
struct PortSetting {
  bool given = false;
  std::uint32_t value = 0;
  std::uint32_t Or(std::uint32_t fallback) const { return given ? value : fallback; }
};
struct PortSettings {
  PortSetting request_timeout_s;  // --request-timeout, seconds
  PortSetting idle_grace_ms;      // --idle-grace
  PortSetting dhcp_timeout_ms;    // --dhcp-timeout
  PortSetting heap_bytes;         // --heap: at most this much of the RAM (tests)
};
const PortSettings& Settings();

// The console's raw output, for panics and the start-up report.
void ConsolePutRaw(const char* text);

// The whole RAM map, from the linker script.
std::uintptr_t RamEnd();

}  // namespace board
