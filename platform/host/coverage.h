// Coverage builds write their counters from an exit handler, which _exit and
// _Exit skip: every such exit of the port, and of a test's forked child,
// calls FlushCoverage() first. In other builds it does nothing.
#pragma once

namespace port {

void FlushCoverage();

}  // namespace port
