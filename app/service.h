// The connection service threads.
#pragma once

// Body of the four HTTP service threads; the argument's low 8 bits are the
// thread number. Never returns.
[[noreturn]] void Service(void* argument);
