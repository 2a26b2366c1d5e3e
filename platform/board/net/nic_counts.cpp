// The bookkeeping every Ethernet driver shares: its counts and its
// handler's flag, read by the receive thread (net_port.h).
#include "../../kernel/processor.h"
#include "net_port.h"

namespace nic {

Counters counters;
volatile bool interrupted = false;

bool TakeInterrupt() {
  if (!interrupted) return false;
  interrupted = false;
  return true;
}

std::uint32_t Troubles() {
  // Each count is one word: no masking for a sum that only has to change.
  return counters.dropped_overrun + counters.dropped_full + counters.dropped_shed +
         counters.dropped_bad + counters.dropped_memory + counters.send_waits +
         counters.send_failed;
}

Counters Count() {
  const std::uint32_t state = arch::InterruptsOff();
  const Counters now = counters;
  arch::InterruptsRestore(state);
  return now;
}

}  // namespace nic
