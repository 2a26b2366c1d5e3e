// ASCII case-insensitive comparisons of the target's C library.
#pragma once

#include <strings.h>  // strcasecmp, strncasecmp
