// The console device "uart0" and standard output reopened on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "helper_trace.h"
#include "platform/host/port_io.h"
#include "platform/host/port_kernel.h"
#include "torva/console.h"
#include "torva/device.h"
#include "torva/kernel.h"
#include "torva/netif.h"
#include "torva/stream.h"

namespace {

// The console's output goes to a packet socket pair, so every write of the
// device is seen as one packet.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    host::ConsoleSetOutput(fds_[1]);
    // Registration outlives a test, so a later test in the same process skips it.
    if (SysDeviceLookup("uart0") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devDebug0, 0, 0), 0);
    }
  }
  void TearDown() override {
    // Redirected before the close, so the console is not left with a closed descriptor.
    host::ConsoleSetOutput(STDOUT_FILENO);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    char buffer[4096];
    ssize_t n;
    // With the other end still open, a plain recv would block once the packets run out;
    // MSG_DONTWAIT makes it return -1 and end the loop.
    while ((n = recv(fds_[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      writes.emplace_back(buffer, static_cast<std::size_t>(n));
    return writes;
  }
  // The test reads from [0]; the device writes to [1].
  int fds_[2];
};

TEST_F(Console, AddsCarriageReturnAfterEachLineFeed) {
  FileRecord* console = _open("uart0", kOpenMode);
  ASSERT_NE(console, kInvalidFile);
  // The result counts the caller's bytes: 6 here, though three added carriage returns make 9 on
  // the wire. One is added even where the text already has "\r\n".
  EXPECT_EQ(_write(console, "a\nb\n\nc", 6), 6);
  EXPECT_EQ(_write(console, "\r\n", 2), 2);
  EXPECT_EQ(Writes(), (std::vector<std::string>{"a\n\rb\n\r\n\rc", "\r\n\r"}));

  // A write longer than the device's own chunk keeps every byte.
  const std::string lines(3000, '\n');
  EXPECT_EQ(_write(console, lines.data(), static_cast<int>(lines.size())), 3000);
  std::string joined;
  for (const std::string& w : Writes()) joined += w;
  EXPECT_EQ(joined.size(), 6000u);
  // Two adjacent line feeds would mean a carriage return was lost, for instance between two
  // chunks.
  EXPECT_EQ(joined.find("\n\n"), std::string::npos);
  EXPECT_EQ(_read(console, joined.data(), 1), -1);  // output only
}

TEST_F(Console, BitRateRequest) {
  FileRecord* console = _open("uart0", kOpenMode);
  std::uint32_t rate = 115200;
  EXPECT_EQ(_ioctl(console, kIoctlBitRate, &rate), 0);
  EXPECT_EQ(host::ConsoleBitRate(), 115200u);
  EXPECT_EQ(host::ConsoleDivisor(), 26u);  // 48 MHz / (16 * 115200) = 26.04
  rate = 9600;
  EXPECT_EQ(_ioctl(console, kIoctlBitRate, &rate), 0);
  EXPECT_EQ(host::ConsoleDivisor(), 313u);  // 312.5 rounds up
  rate = 0;
  EXPECT_EQ(_ioctl(console, kIoctlBitRate, &rate), -1);
  EXPECT_EQ(_ioctl(console, kIoctlBitRate, nullptr), -1);
  EXPECT_EQ(_ioctl(console, 256, &rate), -1);
  EXPECT_EQ(_ioctl(console, kIoctlSeek, &rate), -1);
  // The last accepted rate stands; none of the four refused requests changed it.
  EXPECT_EQ(host::ConsoleBitRate(), 9600u);
}

TEST_F(Console, ReopenedStandardOutputWritesEachPrintfWhole) {
  std::fflush(stdout);
  FILE* const saved = stdout;
  FILE* reopened = _freopen("uart0", "w", stdout);
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(stdout, reopened);
  std::printf("[%u] Connected, %lu bytes free\n", 3u, 4096ul);
  std::puts("ready");
  std::printf("no line feed");
  FileRecord* handle = _fileno(stdout);
  std::uint32_t rate = 115200;
  EXPECT_EQ(_ioctl(handle, kIoctlBitRate, &rate), 0);
  EXPECT_EQ(host::StreamSlotsInUse(), 0);  // the standard streams take no slot
  // Restored before the close, or later prints, the test framework's included, would go to a
  // closed stream.
  stdout = saved;
  std::fclose(reopened);
  // Read after fclose, which flushes text the stream may still hold for want of a line feed.
  const std::vector<std::string> writes = Writes();
  // A lower bound, since the output of puts may arrive in more than one packet; the joined text
  // below checks what lies between first and last.
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front(), "[3] Connected, 4096 bytes free\n\r");
  EXPECT_EQ(writes.back(), "no line feed");
  std::string joined;
  for (const std::string& w : writes) joined += w;
  EXPECT_EQ(joined, "[3] Connected, 4096 bytes free\n\rready\n\rno line feed");
  EXPECT_EQ(_freopen("nodevice", "w", stdout), nullptr);
  EXPECT_EQ(stdout, saved);
}

// --- the transmit buffer of a running kernel -------------------------------

int console_pipe[2];

std::string Drain(int fd) {
  std::string out;
  char buffer[256];
  // Ends at -1 when the non-blocking pipe is empty; on a blocking one, read would stall the
  // kernel's host thread.
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Two threads' lines are held until the idle thread runs, then written out
// whole and in order.
void HeldScenario(void*) {
  trace_test::Check(pipe2(console_pipe, O_NONBLOCK) == 0, "pipe");
  host::ConsoleSetOutput(console_pipe[1]);
  FileRecord* console = _open("uart0", kOpenMode);
  // Creation does not switch threads, so "one" is written before "two".
  SysThreadCreate("other", [](void*) { _write(_open("uart0", kOpenMode), "two\n", 4); }, nullptr, 512);
  _write(console, "one\n", 4);
  SysThreadYield();  // "other" writes its line
  trace_test::Log(Drain(console_pipe[0]).empty() ? "held" : "written-early");
  // With "other" finished and this thread asleep, only the idle thread is left to run.
  SysSleep(1);  // the idle thread runs
  trace_test::Log(Drain(console_pipe[0]) == "one\n\rtwo\n\r" ? "written" : "lost");
  trace_test::Finish();
}

// What the buffer holds reaches the output when the program crashes.
void CrashScenario(void*) {
  // The parent matches the child's standard error, so the console must write there.
  host::ConsoleSetOutput(STDERR_FILENO);
  _write(_open("uart0", kOpenMode), "the last words\n", 15);
  // No yield or sleep comes between the write and the abort, so the idle thread gets no chance to
  // empty the buffer.
  std::abort();
}

class ConsoleBooted : public trace_test::BootedTest {
 protected:
  void SetUp() override {
    // The "threadsafe" style runs the test program anew for the child, so this whole SetUp, clock
    // and device included, is repeated there before the boot.
    BootedTest::SetUp();
    host::UseSimulatedTime();
    if (SysDeviceLookup("uart0") == nullptr) {
      ASSERT_EQ(SysRegisterDevice(&devDebug0, 0, 0), 0);
    }
  }
};

TEST_F(ConsoleBooted, LinesAreHeldUntilTheIdleThreadRunsAndKeepTheirOrder) {
  // The final blank is the one Log puts after each word.
  EXPECT_TRACE(HeldScenario, "held written ");
}

TEST_F(ConsoleBooted, ACrashLosesNothingTheBufferHeld) {
  EXPECT_DEATH(host::Boot(CrashScenario, nullptr), "the last words");
}

}  // namespace
