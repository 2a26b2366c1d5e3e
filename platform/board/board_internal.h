// What the board's own units share (not for the networking part).
#pragma once

#include <cstddef>
#include <cstdint>

#include "board_port.h"
#include "torva/kernel.h"

struct FileRecord;

namespace board {

// The kernel's guard words at the bottom of every stack.
inline constexpr std::size_t kGuardBytes = 16;

// Exit status of qemu after a panic (semihosting's extended exit).
inline constexpr int kPanicExitStatus = 70;

// The bytes of a thread's stack above its guard words that were never
// written: its smallest free stack so far.
std::size_t StackUntouched(const ThreadRecord& thread);
// The nominal size of a thread's stack (its heap block); 0 when unknown.
std::size_t StackNominalSize(const ThreadRecord& thread);
// Bytes of RAM between the image and the end of RAM.
std::size_t HeapRoom();

// The console device's set-up before the firmware registers it.
void ConsoleInit();
// Writes out what standard output holds in its buffer, without the C
// library: a raw console write (a panic) comes after it.
void StandardOutputDrain();
// Bytes straight to the UART, with no drain of standard output first: for
// standard output itself before it is reopened, when nothing is buffered.
void ConsoleWriteUnbuffered(const char* data, std::size_t size);

// The image's constants (the linker script): nothing writes them while it runs.
inline bool InReadOnlyImage(const void* data, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  return at >= reinterpret_cast<std::uintptr_t>(__rodata_start) &&
         at <= reinterpret_cast<std::uintptr_t>(__rodata_end) &&
         size <= reinterpret_cast<std::uintptr_t>(__rodata_end) - at;
}

// A socket's write of the `held` bytes a stream buffered, then of `lent`,
// bytes of the image's constants that lwIP sends from where they lie (tcp.cpp).
// Returns the bytes of `lent` taken, -1 on failure, and -2, having done
// nothing, when `file` is no socket.
int SocketWriteLent(FileRecord* file, const void* held, int held_size, const void* lent,
                    int lent_size);

// Append `value` in decimal, or `text`, at `at` and return the new end: the
// reports of the idle thread's 512-byte stack, which has no room for printf.
inline char* PutNumber(char* at, unsigned long value) {
  char digits[12];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

inline char* PutText(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

}  // namespace board
