// The Cortex-M3 under the portable kernel: a thread's first frame, the
// switch (PendSV, start.S), interrupt masking with PRIMASK, the wait for an
// interrupt and the modes. Threads run privileged in thread mode on the
// process stack; the handlers on the main stack.
#include <cstdint>

#include "../../kernel/kernel_port.h"
#include "../../kernel/processor.h"
#include "board_port.h"

namespace {

constexpr std::uintptr_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kThumbState = 0x01000000;  // xPSR's T bit

volatile std::uint32_t& Reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

// The frame PendSV pops on the first switch to a new context: r4-r11, then
// the one the exception return takes, which enters `start` in thread mode.
struct FirstFrame {
  std::uint32_t r4_r11[8];
  std::uint32_t r0, r1, r2, r3, r12, lr, pc, xpsr;
};
static_assert(sizeof(FirstFrame) == 64);

[[noreturn]] void StartReturned() { kernel::Fatal("a thread's start returned"); }

std::uint32_t Primask() {
  std::uint32_t primask;
  asm volatile("mrs %0, primask" : "=r"(primask));
  return primask;
}

}  // namespace

// What PendSV takes (start.S): where the running context's stack pointer
// goes and the one it resumes.
struct SwitchRequest {
  void** save;
  void* load;
};
extern "C" {
constinit SwitchRequest torva_switch{};
}

namespace arch {

void ContextInit(Context& context, void* low, void* high, void (*start)()) {
  context.stack_low = low;
  context.stack_high = high;
  // The exception return needs the frame 8-aligned (its xPSR asks for no pad).
  const auto top = reinterpret_cast<std::uintptr_t>(high) & ~std::uintptr_t{7};
  auto* frame = reinterpret_cast<FirstFrame*>(top - sizeof(FirstFrame));
  *frame = FirstFrame{};
  frame->lr = reinterpret_cast<std::uintptr_t>(StartReturned);
  frame->pc = reinterpret_cast<std::uintptr_t>(start) & ~std::uintptr_t{1};
  frame->xpsr = kThumbState;
  context.resume = frame;
}

// PendSV is taken as soon as it is pended: nothing of this thread runs
// after the isb until a later switch resumes it. With PRIMASK set it would
// stay pending and the caller would go on as the wrong thread.
void ContextSwitch(Context& from, Context& to) {
  if (Primask() != 0) kernel::Fatal("a switch with interrupts masked");
  torva_switch.save = &from.resume;
  torva_switch.load = to.resume;
  asm volatile("" ::: "memory");  // the request is written before PendSV reads it
  Reg(kIcsr) = kPendSvSet;
  asm volatile("dsb\n\tisb" ::: "memory");
}

void ContextExit(Context& from, Context& to) {
  ContextSwitch(from, to);
  kernel::Fatal("an ended thread was resumed");
}

void ContextStarted(Context&) {}

Context& BootContext() {
  static Context boot{};
  return boot;
}

std::uint32_t InterruptsOff() {
  const std::uint32_t state = Primask();
  asm volatile("cpsid i" ::: "memory");
  return state;
}

void InterruptsRestore(std::uint32_t state) {
  asm volatile("msr primask, %0" ::"r"(state) : "memory");
}

}  // namespace arch

namespace board {

// With PRIMASK set a pending interrupt still ends the wait; it is taken once
// the caller restores the mask.
void WaitForInterrupt() { asm volatile("dsb\n\twfi" ::: "memory"); }

bool InThreadMode() {
  std::uint32_t ipsr;
  asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr == 0;
}

}  // namespace board

// start.S's fault entries: the kind and the stacked pc.
extern "C" [[noreturn]] void board_fault(int kind, std::uintptr_t pc) {
  static const char* const kinds[] = {"?",         "NMI",          "hard fault",
                                      "memory management fault",  "bus fault",
                                      "usage fault", "supervisor call", "debug monitor"};
  arch::Panic(kinds[kind >= 1 && kind <= 7 ? kind : 0], reinterpret_cast<void*>(pc));
}
