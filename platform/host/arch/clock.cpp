// The host architecture's clock, the kernel's host thread, the heap's arena
// and the report of a fatal error.
//
// The tick source is CLOCK_MONOTONIC, or, once a test asks for it, a
// simulated clock that only the idle wait and sleeps before boot move on.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "../../kernel/processor.h"
#include "../port_kernel.h"
#include "host_arch.h"

namespace {

constexpr std::uint64_t kNsPerMs = 1000000u;

bool simulated = false;
std::uint64_t simulated_ms = 0;
thread_local bool kernel_thread = false;

std::uint64_t RealMs() { return (host_arch::MonoNs() - host_arch::StartNs()) / kNsPerMs; }

// The clock starts with the program, not with the first call that reads it.
[[maybe_unused]] const std::uint64_t clock_started = host_arch::StartNs();

}  // namespace

namespace host_arch {

std::uint64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t StartNs() {
  static const std::uint64_t start = MonoNs();
  return start;
}

bool SimulatedTime() { return simulated; }

void AdvanceSimulatedTime(std::uint32_t ms) { simulated_ms += ms; }

}  // namespace host_arch

namespace host {

void UseSimulatedTime() {
  if (kernel::Booted()) kernel::Fatal("the clock can only become simulated before boot");
  if (simulated) return;
  simulated_ms = RealMs();
  simulated = true;
}

}  // namespace host

namespace arch {

std::uint64_t Milliseconds() { return simulated ? simulated_ms : RealMs(); }

void Delay(std::uint32_t ms) {
  if (simulated) {
    simulated_ms += ms;
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool OnKernelThread() { return kernel_thread; }
void ClaimKernelThread() { kernel_thread = true; }

// No interrupt handler of the host touches the kernel's lists.
std::uint32_t InterruptsOff() { return 0; }
void InterruptsRestore(std::uint32_t) {}

void* ArenaAcquire(std::size_t size) { return std::aligned_alloc(8, (size + 7) / 8 * 8); }
void ArenaRelease(void* memory) { std::free(memory); }

void Panic(const char* what, const void* address) {
  host_arch::ConsoleFlush();
  if (address != nullptr)
    std::fprintf(stderr, "torva: %s (%p)\n", what, address);
  else
    std::fprintf(stderr, "torva: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace arch
