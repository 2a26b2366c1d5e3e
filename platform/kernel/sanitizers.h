// Which sanitizer the unit is built under, for gcc and clang alike:
// TORVA_ASAN and TORVA_TSAN are defined to 1 when it is.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TORVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TORVA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORVA_TSAN 1
#endif
#endif
