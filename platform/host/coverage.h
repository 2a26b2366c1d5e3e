// Coverage builds write their counters from an exit handler, which _exit and
// _Exit skip: every such exit of the port, and of a test's forked child,
// calls FlushCoverage() first. In other builds it does nothing.
#pragma once

namespace host {

void FlushCoverage();

}  // namespace host
