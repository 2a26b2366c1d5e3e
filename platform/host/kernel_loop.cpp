// The event loop: the idle thread's body, and the descriptor waits.
//
// When nothing else is ready the idle thread processes the timers, runs the
// loop hooks and waits in epoll on every watched descriptor, with the next
// timer expiry as its time-out. Readiness makes the waiting threads ready;
// the I/O itself happens in those threads once they run again. Only a
// descriptor nobody waits on may have the loop act on it (Watch::on_input).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "kernel_internal.h"

namespace {

constexpr int kMaxEvents = 64;
constexpr std::size_t kMaxLoopHooks = 8;
constexpr long kSignalGraceMs = 2000;

int epoll_fd = -1;
port::Watch signal_watch;  // SIGINT, SIGTERM and SIGHUP end the program cleanly
port::LoopHook loop_hooks[kMaxLoopHooks];
std::size_t loop_hook_count = 0;

bool EnsureEpoll() {
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd >= 0;
}

void HandleSignals() {
  signalfd_siginfo info;
  while (read(signal_watch.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP)
      port::Shutdown(0);
  }
}

void Dispatch(const epoll_event& event) {
  auto* watch = static_cast<port::Watch*>(event.data.ptr);
  if (watch == &signal_watch) {
    HandleSignals();
    return;
  }
  const bool failed = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
  const bool input = failed || (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0;
  if (watch->reader != nullptr && input)
    kernel::Resume(watch->reader, kernel::WaitResult::kWoken);
  else if (watch->on_input != nullptr && input)
    watch->on_input(*watch);
  if (watch->writer != nullptr && (failed || (event.events & EPOLLOUT) != 0))
    kernel::Resume(watch->writer, kernel::WaitResult::kWoken);
}

void PollDescriptors(int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epoll_fd, events, kMaxEvents, timeout_ms);
  if (n < 0 && errno != EINTR) kernel::Fatal("epoll_wait failed");
  for (int i = 0; i < n; ++i) Dispatch(events[i]);
}

// Outside the scheduler (before Boot(), or a helper thread) a wait is a
// plain poll.
int PollOnce(int fd, short what, std::uint64_t deadline_ms) {
  for (;;) {
    int timeout = -1;
    if (deadline_ms != 0) {
      const std::uint64_t now = port::NowMs();
      if (deadline_ms <= now) return -1;
      timeout = static_cast<int>(deadline_ms - now > INT32_MAX ? INT32_MAX : deadline_ms - now);
    }
    pollfd p{fd, what, 0};
    const int n = poll(&p, 1, timeout);
    if (n > 0) return 0;
    if (n == 0) return -1;
    if (errno != EINTR) return -1;
  }
}

int WaitFor(port::Watch& watch, bool output, std::uint64_t deadline_ms) {
  ThreadRecord* self = kernel::Self();
  if (self == nullptr) return PollOnce(watch.fd, output ? POLLOUT : POLLIN, deadline_ms);
  if (!watch.registered) return -1;
  std::uint32_t ticks = 0;
  if (deadline_ms != 0 && (ticks = kernel::TicksUntil(deadline_ms)) == 0) return -1;
  ThreadRecord*& waiter = output ? watch.writer : watch.reader;
  if (waiter != nullptr) kernel::Fatal("two threads wait on one descriptor for the same readiness");
  waiter = self;
  self->port->watch = &watch;
  const auto kind = output ? kernel::Wait::kWritable : kernel::Wait::kReadable;
  return kernel::Suspend(kind, ticks) == kernel::WaitResult::kWoken ? 0 : -1;
}

}  // namespace

namespace kernel {

void LoopInit() {
  if (!EnsureEpoll()) Fatal("cannot create the event loop's epoll set");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  signal_watch.fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_watch.fd < 0) Fatal("cannot watch for signals");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &signal_watch;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_watch.fd, &event) != 0) Fatal("cannot watch for signals");
  signal_watch.registered = true;
}

void StopWhenSignalsStall() {
  pollfd pending{signal_watch.fd, POLLIN, 0};
  while (poll(&pending, 1, -1) <= 0) {
  }
  // Normally the event loop has stopped the program long before this.
  const timespec grace{kSignalGraceMs / 1000, (kSignalGraceMs % 1000) * 1000000L};
  nanosleep(&grace, nullptr);
  std::fprintf(stderr, "torva: stopped by a signal the firmware's threads did not let through\n");
  port::Shutdown(0);
}

void IdleMain(void*) {
  for (;;) {
    ProcessTimers();
    for (std::size_t i = 0; i < loop_hook_count; ++i) loop_hooks[i]();
    // Threads of the idle thread's own priority may be ready; they run first,
    // and the descriptors wait for the next round.
    if (!AnyReady()) {
      PollDescriptors(NextTimerTimeoutMs());
      ProcessTimers();
    }
    IdleYield();
  }
}

}  // namespace kernel

namespace port {

int WatchAdd(Watch& watch) {
  if (watch.registered) return 0;
  if (watch.fd < 0 || !EnsureEpoll()) return -1;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watch;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watch.fd, &event) != 0) return -1;
  watch.registered = true;
  return 0;
}

void WatchRemove(Watch& watch) {
  if (!watch.registered) return;
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watch.fd, nullptr);  // fails harmlessly if already closed
  watch.registered = false;
  if (watch.reader != nullptr) kernel::Resume(watch.reader, kernel::WaitResult::kGone);
  if (watch.writer != nullptr) kernel::Resume(watch.writer, kernel::WaitResult::kGone);
}

int WaitReadable(Watch& watch, std::uint64_t deadline_ms) { return WaitFor(watch, false, deadline_ms); }

int WaitWritable(Watch& watch, std::uint64_t deadline_ms) { return WaitFor(watch, true, deadline_ms); }

void AddLoopHook(LoopHook hook) {
  if (loop_hook_count == kMaxLoopHooks) kernel::Fatal("too many loop hooks");
  loop_hooks[loop_hook_count++] = hook;
}

}  // namespace port
