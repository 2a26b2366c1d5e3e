// Contexts and stacks of the host architecture.
//
// Every firmware thread runs on the one host thread that booted the kernel,
// each on its own mmap'd stack with a guard page below it. A switch saves
// the callee-saved registers on the running stack and loads the other's, in a
// few instructions on x86_64; other host processors use ucontext (whose
// swapcontext also sets the signal mask, a system call per switch; building
// with -DTORVA_ARCH_UCONTEXT takes that path on x86_64 too).
// AddressSanitizer and ThreadSanitizer are told of every switch (their fiber
// annotations) and valgrind of every stack, so all three follow the switches.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "../../kernel/processor.h"
#include "../../kernel/kernel_port.h"
#include "../../kernel/sanitizers.h"
#include "host_arch.h"

#ifdef TORVA_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#ifdef TORVA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TORVA_VALGRIND 1
#endif

#if !defined(__x86_64__) || defined(TORVA_ARCH_UCONTEXT)
#include <ucontext.h>
#endif

namespace {

#ifdef TORVA_ASAN
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Host code needs far more stack than the device's nominal sizes; the
// sanitizers' red zones need more again.
constexpr std::size_t kHostStackSize = (kSanitized ? 1024 : 256) * 1024;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Says that `from` is left for `to` (`keep` null: for good) and, once back,
// that `from` runs again.
struct SanitizerSwitch {
  SanitizerSwitch(arch::Context& to, bool coming_back) {
#ifdef TORVA_ASAN
    const std::size_t size = static_cast<std::size_t>(static_cast<char*>(to.stack_high) -
                                                      static_cast<char*>(to.stack_low));
    __sanitizer_start_switch_fiber(coming_back ? &fake_stack : nullptr, to.stack_low, size);
#else
    (void)to, (void)coming_back;
#endif
  }
  ~SanitizerSwitch() {
#ifdef TORVA_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  }
  void* fake_stack = nullptr;
};

// The kernel never switches while a console write holds the stream's lock.
void CheckSwitchAllowed() {
  if (host_arch::ConsoleBusy()) kernel::Fatal("thread switch inside a console write");
}

// ThreadSanitizer keeps one fiber per context (in `extra`); the boot
// context's is the host thread's own.
[[gnu::always_inline]] inline void TsanSwitchTo(arch::Context& to) {
#ifdef TORVA_TSAN
  __tsan_switch_to_fiber(to.extra, 0);
#else
  (void)to;
#endif
}

}  // namespace

#if defined(__x86_64__) && !defined(TORVA_ARCH_UCONTEXT)

// torva_switch(save, load): pushes the callee-saved registers and the SSE
// and x87 control words, stores the stack pointer in *save, takes `load` as
// the stack pointer and pops the same frame from it.
extern "C" void torva_switch(void** save, void* load);
asm(R"(
  .text
  .globl torva_switch
  .type torva_switch, @function
  .p2align 4
torva_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size torva_switch, .-torva_switch
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace {

// The frame torva_switch pops on the first switch to a new context; its
// `ret` then enters `start` as if called, with the stack aligned as a call
// leaves it, and a zero return address ends the unwinder's walk.
struct FirstFrame {
  std::uint32_t mxcsr;
  std::uint16_t fpu_control;
  std::uint16_t unused;
  std::uint64_t r15, r14, r13, r12, rbx, rbp;
  void (*entry)();
  std::uint64_t end_of_frames;
};
static_assert(sizeof(FirstFrame) == 72);

void RawInit(arch::Context& context, void* low, void* high, void (*start)()) {
  (void)low;
  auto top = reinterpret_cast<std::uintptr_t>(high) & ~std::uintptr_t{15};
  auto* frame = reinterpret_cast<FirstFrame*>(top - sizeof(FirstFrame));
  *frame = FirstFrame{0x1F80, 0x037F, 0, 0, 0, 0, 0, 0, 0, start, 0};
  context.resume = frame;
}

// Inlined: ThreadSanitizer must see no function entry between its switch and
// this one.
[[gnu::always_inline]] inline void RawSwitch(arch::Context& from, arch::Context& to) {
  torva_switch(&from.resume, to.resume);
}

}  // namespace

#else  // ucontext

namespace {

ucontext_t boot_state;

void RawInit(arch::Context& context, void* low, void* high, void (*start)()) {
  auto top = reinterpret_cast<std::uintptr_t>(high) - sizeof(ucontext_t);
  top &= ~std::uintptr_t{15};
  auto* state = reinterpret_cast<ucontext_t*>(top);
  getcontext(state);
  state->uc_stack.ss_sp = low;
  state->uc_stack.ss_size = top - reinterpret_cast<std::uintptr_t>(low);
  state->uc_link = nullptr;
  makecontext(state, start, 0);
  context.resume = state;
}

// Inlined: ThreadSanitizer must see no function entry between its switch and
// this one.
[[gnu::always_inline]] inline void RawSwitch(arch::Context& from, arch::Context& to) {
  if (from.resume == nullptr) from.resume = &boot_state;
  swapcontext(static_cast<ucontext_t*>(from.resume), static_cast<ucontext_t*>(to.resume));
}

}  // namespace

#endif

namespace arch {

bool StackCreate(void*, std::size_t, void** low, void** high) {
  const std::size_t guard = PageSize();
  const std::size_t map_size = guard + kHostStackSize;
  void* map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return false;
  if (mprotect(map, guard, PROT_NONE) != 0) {
    munmap(map, map_size);
    return false;
  }
  *low = static_cast<char*>(map) + guard;
  *high = static_cast<char*>(map) + map_size;
  return true;
}

void StackDestroy(void* low, void* high) {
  char* map = static_cast<char*>(low) - PageSize();
  munmap(map, static_cast<std::size_t>(static_cast<char*>(high) - map));
}

void ContextInit(Context& context, void* low, void* high, void (*start)()) {
  context.stack_low = low;
  context.stack_high = high;
  RawInit(context, low, high, start);
#ifdef TORVA_VALGRIND
  VALGRIND_STACK_REGISTER(low, high);  // stacks live as long as the program
#endif
#ifdef TORVA_TSAN
  context.extra = __tsan_create_fiber(0);
#endif
}

void ContextSwitch(Context& from, Context& to) {
  CheckSwitchAllowed();
  SanitizerSwitch annotation(to, true);
  TsanSwitchTo(to);
  RawSwitch(from, to);
}

void ContextExit(Context& from, Context& to) {
  CheckSwitchAllowed();
  SanitizerSwitch annotation(to, false);
  TsanSwitchTo(to);
  RawSwitch(from, to);
  kernel::Fatal("an ended thread was resumed");
}

void ContextStarted(Context&) {
#ifdef TORVA_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

Context& BootContext() {
  static Context boot{};
#ifdef TORVA_TSAN
  boot.extra = __tsan_get_current_fiber();
#endif
  return boot;
}

}  // namespace arch
