// The 1 ms tick's count, as every board keeps it: its timer's interrupt
// handler adds one, and threads read it without masking interrupts (the
// kernel reads the clock several times a switch).
#pragma once

#include <cstdint>

namespace board {

class TickCount {
 public:
  // The tick's handler: one millisecond more.
  void Advance() {
    const std::uint32_t low = low_ + 1;
    low_ = low;
    if (low == 0) high_ = high_ + 1;
  }

  // A tick that carries into the high word between the two reads shows as
  // a changed high word, and the read is repeated.
  [[gnu::always_inline]] std::uint64_t Read() const {
    std::uint32_t high = high_;
    for (;;) {
      const std::uint32_t low = low_;
      const std::uint32_t again = high_;
      if (again == high) return std::uint64_t{high} << 32 | low;
      high = again;
    }
  }

 private:
  volatile std::uint32_t low_ = 0;  // wraps
  volatile std::uint32_t high_ = 0;
};

}  // namespace board
