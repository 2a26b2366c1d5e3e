// The event loop: the host architecture's idle wait, the descriptor waits,
// the program's start and end, and its signals.
//
// When nothing else is ready the idle thread runs the loop hooks, writes out
// the console and waits in epoll on every watched descriptor, with the next
// timer expiry as its time-out (on the simulated clock: it looks without
// waiting and, with nothing pending, jumps to that expiry). Readiness makes
// the waiting threads ready; the I/O itself happens in those threads once
// they run again. Only a descriptor nobody waits on may have the loop act on
// it (Watch::on_input).
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

#include "../coverage.h"
#include "../../services/idle_hooks.h"
#include "../port_kernel.h"
#include "host_arch.h"

#include "../../kernel/sanitizers.h"
#ifdef TORVA_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr int kMaxEvents = 64;
constexpr unsigned kSignalGraceS = 2;
constexpr std::size_t kSignalStack = 64 * 1024;

int epoll_fd = -1;
int stop_pipe[2] = {-1, -1};  // written by the handler of SIGINT, SIGTERM and SIGHUP
host::Watch stop_watch;

bool EnsureEpoll() {
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd >= 0;
}

// --- signals ------------------------------------------------------------------

volatile sig_atomic_t stop_seen = 0;

// A stop signal ends the program through the event loop, so the console is
// written out; should the firmware's threads never let the loop run, the
// alarm ends it after a grace period.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(stop_pipe[1], &byte, 1);
  if (!stop_seen) {
    stop_seen = 1;
    alarm(kSignalGraceS);
  }
  errno = saved;
}

void OnStopStalled(int) {
  host_arch::ConsoleFlush();
  static const char message[] =
      "torva: stopped by a signal the firmware's threads did not let through\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, message, sizeof message - 1);
  _exit(0);
}

// A crash must not lose what the console holds: write it out, then let the
// previous handler (the sanitizers', or the default) have the signal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
struct sigaction previous_fatal[std::size(kFatalSignals)];

void OnFatalSignal(int signal) {
  host_arch::ConsoleFlush();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == signal) sigaction(signal, &previous_fatal[i], nullptr);
  // Returning re-runs the faulting instruction (or abort raises again),
  // now with the previous handler in place.
}

void InstallSignals() {
  if (pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) kernel::Fatal("cannot watch for signals");
  stop_watch.fd = stop_pipe[0];
  if (host::WatchAdd(stop_watch) != 0) kernel::Fatal("cannot watch for signals");

  // Everything asynchronous but the stop signals stays blocked (a console on
  // a closed pipe reports EPIPE instead of killing the program).
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigdelset(&blocked, sig);
  for (int sig : kFatalSignals) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  struct sigaction stalled {};
  stalled.sa_handler = OnStopStalled;
  sigemptyset(&stalled.sa_mask);
  sigaction(SIGALRM, &stalled, nullptr);

  // A stack overflow runs the handler on a stack of its own.
  void* alt =
      mmap(nullptr, kSignalStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt != MAP_FAILED) {
    stack_t stack{};
    stack.ss_sp = alt;
    stack.ss_size = kSignalStack;
    sigaltstack(&stack, nullptr);
  }
  struct sigaction fatal {};
  fatal.sa_handler = OnFatalSignal;
  fatal.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&fatal.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    sigaction(kFatalSignals[i], &fatal, &previous_fatal[i]);
#ifdef TORVA_ASAN
  __sanitizer_set_death_callback(host_arch::ConsoleFlush);
#endif
}

// --- the loop -------------------------------------------------------------------

void Dispatch(const epoll_event& event) {
  auto* watch = static_cast<host::Watch*>(event.data.ptr);
  if (watch == &stop_watch) host::Shutdown(0);
  const bool failed = (event.events & (EPOLLHUP | EPOLLERR)) != 0;
  const bool input = failed || (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0;
  if (watch->reader != nullptr && input)
    kernel::Resume(watch->reader, kernel::WaitResult::kWoken);
  else if (watch->on_input != nullptr && input)
    watch->on_input(*watch);
  if (watch->writer != nullptr && (failed || (event.events & EPOLLOUT) != 0))
    kernel::Resume(watch->writer, kernel::WaitResult::kWoken);
}

// Waits up to `timeout_ms` (-1 without limit) and dispatches what is ready;
// the number of events.
int PollDescriptors(int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int n = epoll_wait(epoll_fd, events, kMaxEvents, timeout_ms);
  if (n < 0 && errno != EINTR) kernel::Fatal("epoll_wait failed");
  for (int i = 0; i < n; ++i) Dispatch(events[i]);
  return n < 0 ? 0 : n;
}

// Outside the scheduler (before Boot(), or a helper thread) a wait is a
// plain poll; on the simulated clock a look, and with nothing there the
// clock moves on to the deadline.
int PollOnce(int fd, short what, std::uint64_t deadline_ms) {
  if (host_arch::SimulatedTime() && deadline_ms != 0) {
    pollfd p{fd, what, 0};
    if (poll(&p, 1, 0) > 0) return 0;
    const std::uint64_t now = kernel::NowMs();
    if (deadline_ms > now) host_arch::AdvanceSimulatedTime(static_cast<std::uint32_t>(deadline_ms - now));
    return -1;
  }
  for (;;) {
    int timeout = -1;
    if (deadline_ms != 0) {
      const std::uint64_t now = kernel::NowMs();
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

void UnlinkWatch(ThreadRecord* thread, void* object) {
  auto* watch = static_cast<host::Watch*>(object);
  if (watch->reader == thread) watch->reader = nullptr;
  if (watch->writer == thread) watch->writer = nullptr;
}

int WaitFor(host::Watch& watch, bool output, std::uint64_t deadline_ms) {
  ThreadRecord* self = kernel::Self();
  if (self == nullptr) return PollOnce(watch.fd, output ? POLLOUT : POLLIN, deadline_ms);
  if (!watch.registered) return -1;
  ThreadRecord*& waiter = output ? watch.writer : watch.reader;
  if (waiter != nullptr) kernel::Fatal("two threads wait on one descriptor for the same readiness");
  if (deadline_ms != 0 && deadline_ms <= kernel::NowMs()) return -1;
  waiter = self;
  const auto kind = output ? kernel::Wait::kWritable : kernel::Wait::kReadable;
  const kernel::WaitResult result = kernel::SuspendOn(kind, &watch, UnlinkWatch, deadline_ms);
  if (waiter == self) waiter = nullptr;  // a wait that could not start
  return result == kernel::WaitResult::kWoken ? 0 : -1;
}

// --- simulated time: bytes on their way ------------------------------------

// Over loopback a send normally arrives before the call returns, but the host
// may defer that work under load. Jumping the clock meanwhile would make the
// receiver see the bytes late, so a socket of this process with a handshake
// under way, an unacknowledged segment or a datagram still queued for sending
// counts as pending too.
bool SocketInFlight(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  if (type == SOCK_DGRAM) {
    int unsent = 0;
    return ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;
  }
  if (type != SOCK_STREAM) return false;
  tcp_info info{};
  length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (info.tcpi_state == TCP_LISTEN) return false;  // there `unacked` is the accept queue
  return info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV ||
         info.tcpi_unacked > 0;
}

// Descriptors are handed out lowest first, so a long run of closed ones ends
// the scan.
bool AnySocketInFlight() {
  constexpr int kClosedRun = 64;
  for (int fd = 0, closed = 0; closed < kClosedRun; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      ++closed;
      continue;
    }
    closed = 0;
    if (SocketInFlight(fd)) return true;
  }
  return false;
}

// A peer that never acknowledges (a host gone from the network) must not
// stop the clock for good: after this long the jumps go on.
constexpr std::uint64_t kInFlightPatienceNs = 1000000000u;
std::uint64_t in_flight_since_ns = 0;

bool HoldClockForBytesInFlight() {
  if (!AnySocketInFlight()) {
    in_flight_since_ns = 0;
    return false;
  }
  const std::uint64_t now = host_arch::MonoNs();
  if (in_flight_since_ns == 0) in_flight_since_ns = now;
  // Once patience ran out, the clock moves on while the same bytes stay
  // unacknowledged, instead of waiting again at every jump.
  return now - in_flight_since_ns < kInFlightPatienceNs;
}

}  // namespace

namespace arch {

void IdleWait(int timeout_ms) {
  services::RunIdleHooks();
  host_arch::ConsoleFlush();
  // Threads of the idle thread's own priority may be ready (or a hook made
  // one ready); they run first, and the descriptors wait for the next round.
  if (kernel::AnyReady()) return;
  if (!host_arch::SimulatedTime()) {
    PollDescriptors(timeout_ms);
    return;
  }
  // Simulated time: what is pending on a descriptor comes first; with
  // nothing pending the clock jumps to the next timer, and with no timer the
  // loop waits for a descriptor for real. Bytes still on their way hold the
  // jump: the loop looks again a millisecond (real) later.
  if (PollDescriptors(0) > 0) return;
  if (timeout_ms > 0) {
    if (HoldClockForBytesInFlight()) {
      PollDescriptors(1);
      return;
    }
    host_arch::AdvanceSimulatedTime(static_cast<std::uint32_t>(timeout_ms));
  } else if (timeout_ms < 0) {
    PollDescriptors(-1);
  }
}

}  // namespace arch

namespace host {

void Boot(ThreadEntry entry, void* argument) {
  if (!EnsureEpoll()) kernel::Fatal("cannot create the event loop's epoll set");
  InstallSignals();
  kernel::Boot(entry, argument);
  std::fprintf(stderr, "torva: cannot start the kernel's threads (heap too small?)\n");
  std::fflush(stderr);
  FlushCoverage();
  std::_Exit(1);
}

void Shutdown(int status) {
  // No exit handlers: they would flush socket streams the firmware's threads
  // are in the middle of.
  host_arch::ConsoleFlush();
  std::fflush(stdout);
  std::fflush(stderr);
  FlushCoverage();
  std::_Exit(status);
}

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

int WaitReadable(Watch& watch, std::uint64_t deadline_ms) {
  return WaitFor(watch, false, deadline_ms);
}

int WaitWritable(Watch& watch, std::uint64_t deadline_ms) {
  return WaitFor(watch, true, deadline_ms);
}

void AddLoopHook(LoopHook hook) {
  if (!services::IdleHookAdd(hook)) kernel::Fatal("too many loop hooks");
}

}  // namespace host
