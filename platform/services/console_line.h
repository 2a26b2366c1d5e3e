// The console's bytes, the same on every port: a CR after each LF, as a
// terminal on the serial line wants. `put` takes one byte (and may fail by
// returning false, which ends the write); true when every byte went.
#pragma once

#include <cstddef>

namespace services {

template <typename PutByte>
bool ConsoleOut(const char* data, std::size_t length, PutByte put) {
  for (std::size_t i = 0; i < length; ++i) {
    if (!put(data[i])) return false;
    if (data[i] == '\n' && !put('\r')) return false;
  }
  return true;
}

}  // namespace services
