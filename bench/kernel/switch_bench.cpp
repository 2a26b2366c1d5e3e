// Cost of one thread switch in the booted kernel: two threads of equal
// priority yield to each other, so every yield is one switch (the kernel's
// bookkeeping, the timer check and the architecture's context switch).
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/host/port_kernel.h"
#include "torva/kernel.h"

namespace {

long rounds = 2000000;

double Seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Partner(void*) {
  for (;;) SysThreadYield();
}

void Measure(void*) {
  SysThreadCreate("partner", Partner, nullptr, 512);
  const double start = Seconds();
  for (long i = 0; i < rounds; ++i) SysThreadYield();
  const double elapsed = Seconds() - start;
  std::printf("%ld switches in %.3f s: %.1f ns per switch\n", 2 * rounds, elapsed,
              elapsed * 1e9 / (2.0 * static_cast<double>(rounds)));
  host::Shutdown(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) rounds = std::atol(argv[1]);
  host::Boot(Measure, nullptr);
}
