/*
 * Dumps gcov's counters through its runtime, referenced only when TORVA_COVERAGE is defined.
 */
#include "coverage.h"

#ifdef TORVA_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace host {

void FlushCoverage() {
#ifdef TORVA_COVERAGE
  __gcov_dump();
#endif
}

}  // namespace host
