// lwIP's compiler and platform definitions for the board (GCC, little-endian
// ARM, newlib). Assertions and diagnostics go to the kernel's fatal report.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#define BYTE_ORDER LITTLE_ENDIAN

#ifdef __cplusplus
extern "C" {
#endif
void torva_lwip_assert(const char* message, const char* file, int line);
// lwIP's pseudo-random numbers (DHCP transaction ids, initial ports).
uint32_t torva_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) torva_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() torva_lwip_rand()
