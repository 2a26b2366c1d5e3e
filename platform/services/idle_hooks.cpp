/*
 * Keeps callbacks in a fixed array that only grows, without heap use.
 */
#include "idle_hooks.h"

#include <cstddef>

namespace services {

namespace {

constexpr std::size_t kMaxIdleHooks = 8;
IdleHook hooks[kMaxIdleHooks];
std::size_t hook_count = 0;

}  // namespace

bool IdleHookAdd(IdleHook hook) {
  if (hook == nullptr || hook_count == kMaxIdleHooks) return false;
  hooks[hook_count++] = hook;
  return true;
}

void RunIdleHooks() {
  // Rereads hook_count each pass, so hooks added meanwhile run too.
  for (std::size_t i = 0; i < hook_count; ++i) hooks[i]();
}

}  // namespace services
