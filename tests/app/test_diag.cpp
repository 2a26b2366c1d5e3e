// The diagnostic pages over hand-built lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/diag.h"
#include "helper_app.h"
#include "platform/host/port_kernel.h"
#include "support/heap_guard.h"
#include "support/mem_stream.h"
#include "torva/heap.h"
#include "torva/kernel.h"
#include "torva/port_extensions.h"
#include "torva/tcp.h"

namespace {

// The pages pass the request only to the head, which reads its version.
HttpRequest MakePlainRequest() {
  // Value-initialised, so the fields not set below are null or zero.
  HttpRequest req{};
  req.method = kMethodGet;
  req.version = 10;
  return req;
}
HttpRequest g_req = MakePlainRequest();

std::string Hex(const void* p) {
  char text[32];
  // Pads to at least eight digits, so 0x1234 gives "00001234" while a wider address keeps all its
  // digits. The cast makes the argument match the length modifier in the format.
  std::snprintf(text, sizeof text, "%08lX",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return text;
}

// Swaps a platform list head for a test's own and puts it back.
template <typename Record>
class ListSwap {
 public:
  // Holds the head by reference so that the destructor writes to the same global. Declare the swap
  // after the records it links in: it is then destroyed first, and the global never points at dead
  // locals.
  ListSwap(Record*& head, Record* replacement) : head_(head), saved_(head) { head = replacement; }
  ~ListSwap() { head_ = saved_; }

 private:
  Record*& head_;
  Record* saved_;
};

// A FILE* that keeps each chunk the C library hands down: with a buffered
// stream one chunk is what lay between two flushes.
class ChunkStream {
 public:
  // The object's own address becomes the stream's cookie, so it must stay where it was built for
  // as long as the stream is open.
  ChunkStream() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      auto* me = static_cast<ChunkStream*>(self);
      me->chunks.emplace_back(data, size);
      // Runs inside the page's own flush, after the chunk is stored, so a test can change the list
      // in the middle of a walk.
      if (me->on_write) me->on_write();
      // Reports the whole chunk as taken; a smaller count would put the stream into its error
      // state.
      return static_cast<ssize_t>(size);
    };
    file_ = fopencookie(this, "w", io);
    // Must come before any output. With full buffering, data comes down only at a flush or when
    // the buffer is full.
    setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  }
  // Closing flushes what is left through the write function. The members are still alive then,
  // since they are destroyed after this body.
  ~ChunkStream() { std::fclose(file_); }
  FILE* file() const { return file_; }
  // Sees only what has been flushed; text still in the stream's buffer is not part of it.
  std::string all() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
  std::vector<std::string> chunks;
  void (*on_write)() = nullptr;

 private:
  FILE* file_;
};

constexpr char kThreadsHead[] =
    "<HTML><HEAD><TITLE>Threads</TITLE></HEAD><BODY><H1>Threads</H1>\r\n<TABLE BORDER><TR>"
    "<TH>Handle</TH><TH>Name</TH><TH>Priority</TH><TH>Status</TH><TH>Event<BR>Queue</TH>"
    "<TH>Timer</TH><TH>Stack-<BR>pointer</TH><TH>Free<BR>Stack</TH></TR>\r\n";
constexpr char kFoot[] = "</TABLE></BODY></HTML>";

TEST(ThreadsPage, RowPerThreadWithFreeStackAndGuard) {
  alignas(16) static std::uint32_t stack_a[64];
  alignas(16) static std::uint32_t stack_b[64];
  // The guard fills the four lowest words, the end that a stack growing downwards reaches last.
  for (int i = 0; i < 4; ++i) stack_a[i] = stack_b[i] = kStackGuardWord;
  // One damaged word out of four must be enough to turn the verdict from OK to Corr.
  stack_b[0] = 0x12345678;  // overrun into the guard

  ThreadRecord b{};
  std::strcpy(b.name, "httpd0");
  b.state = kThreadSleeping;
  b.priority = 64;
  b.stack_memory = stack_b;
  // Free stack is the stack pointer less the lowest stack address, so this thread shows 200 and
  // the other one 36.
  b.stack_pointer = reinterpret_cast<std::uintptr_t>(stack_b) + 200;
  // Invented addresses: the page may print them as numbers but must not follow them.
  b.timer = reinterpret_cast<TimerRecord*>(0x1234);
  b.event_queue = reinterpret_cast<EventQueue*>(0xABCD0);

  ThreadRecord a{};
  a.next = &b;
  // Nine bytes: eight characters and the terminator.
  std::memcpy(a.name, "12345678", 9);
  a.state = kThreadRunning;
  a.priority = 254;
  a.stack_memory = stack_a;
  a.stack_pointer = reinterpret_cast<std::uintptr_t>(stack_a) + 36;

  ListSwap<ThreadRecord> swap(sysThreadList, &a);
  MemStream stream;
  EXPECT_EQ(ShowThreads(stream.file(), &g_req), 0);
  // Rows come in list order, a before b. The event queue and timer that a leaves null print as
  // eight zeros.
  const std::string expected =
      std::string(kPageHead) + kThreadsHead + "<TR><TD>" + Hex(&a) +
      "</TD><TD>12345678</TD><TD>254</TD><TD><FONT COLOR=#CC0000>RUN</FONT></TD><TD>00000000"
      "</TD><TD>00000000</TD><TD>" +
      Hex(reinterpret_cast<void*>(a.stack_pointer)) + "</TD><TD>36</TD><TD>OK</TD></TR>\r\n" +
      "<TR><TD>" + Hex(&b) +
      "</TD><TD>httpd0</TD><TD>64</TD><TD>SLP</TD><TD>000ABCD0</TD><TD>00001234</TD><TD>" +
      Hex(reinterpret_cast<void*>(b.stack_pointer)) + "</TD><TD>200</TD><TD>Corr</TD></TR>\r\n" +
      kFoot;
  EXPECT_EQ(stream.output(), expected);
}

TEST(ThreadsPage, StateWords) {
  // Only the first word holds the guard value and the rest are zero; this test does not look at
  // the stack verdict.
  alignas(16) static std::uint32_t stack[8] = {kStackGuardWord};
  // The index is the numeric state, so this table also pins the values 0 to 3 to their words.
  const char* const words[] = {"TRM", "<FONT COLOR=#CC0000>RUN</FONT>",
                               "<FONT COLOR=#339966>RDY</FONT>", "SLP"};
  for (std::uint8_t state = 0; state < 4; ++state) {
    ThreadRecord t{};
    t.state = state;
    t.stack_memory = stack;
    t.stack_pointer = reinterpret_cast<std::uintptr_t>(stack);
    ListSwap<ThreadRecord> swap(sysThreadList, &t);
    MemStream stream;
    ShowThreads(stream.file(), &g_req);
    // The cell tags around the word make it match a whole cell, not a part of some other text.
    EXPECT_NE(stream.output().find(std::string("<TD>") + words[state] + "</TD>"), std::string::npos)
        << int{state};
  }
}

// Kept apart from the table head because a page without timers prints this part alone.
constexpr char kTimersHead[] = "<HTML><HEAD><TITLE>Timers</TITLE></HEAD><BODY><H1>Timers</H1>\r\n";
constexpr char kTimersTableHead[] =
    "<TABLE BORDER><TR><TH>Handle</TH><TH>Countdown</TH><TH>Tick Reload</TH><TH>Callback<BR>"
    "Address</TH><TH>Callback<BR>Argument</TH></TR>\r\n";

void TimerCallbackForTest(void*) {}

// A timer's ticks_left counts from the expiry of the one before it. The first shows 5 and the
// second 5 + 3 = 8, while the reload values print unchanged.
TEST(TimersPage, CountdownIsTheRunningSum) {
  TimerRecord second{};
  second.ticks_left = 3;
  second.reload_ticks = 0;
  second.callback = TimerCallbackForTest;
  second.argument = reinterpret_cast<void*>(0x42);
  TimerRecord first{};
  first.next = &second;
  first.ticks_left = 5;
  first.reload_ticks = 1000;
  first.callback = TimerCallbackForTest;
  second.previous = &first;

  ListSwap<TimerRecord> swap(sysTimerList, &first);
  MemStream stream;
  EXPECT_EQ(ShowTimers(stream.file(), &g_req), 0);
  const std::string callback = Hex(reinterpret_cast<void*>(&TimerCallbackForTest));
  EXPECT_EQ(stream.output(), std::string(kPageHead) + kTimersHead + kTimersTableHead + "<TR><TD>" +
                                 Hex(&first) + "</TD><TD>5</TD><TD>1000</TD><TD>" + callback +
                                 "</TD><TD>00000000</TD></TR>\r\n" + "<TR><TD>" + Hex(&second) +
                                 "</TD><TD>8</TD><TD>0</TD><TD>" + callback +
                                 "</TD><TD>00000042</TD></TR>\r\n" + kFoot);
}

TEST(TimersPage, EmptyListOpensNoTable) {
  ListSwap<TimerRecord> swap(sysTimerList, nullptr);
  MemStream stream;
  EXPECT_EQ(ShowTimers(stream.file(), &g_req), 0);
  // The foot is the same as on a page with rows.
  EXPECT_EQ(stream.output(), std::string(kPageHead) + kTimersHead + kFoot);
}

constexpr char kSocketsHead[] =
    "<HTML><HEAD><TITLE>Sockets</TITLE></HEAD><BODY><H1>Sockets</H1>\r\n<TABLE BORDER><TR>"
    "<TH>Handle</TH><TH>Type</TH><TH>Local</TH><TH>Remote</TH><TH>Status</TH></TR>\r\n";

// Fields as the stack keeps them: addresses and ports in network byte order.
void SetEndpoints(TcpSocketRecord& s, const std::uint8_t (&local)[4], std::uint16_t local_port,
                  const std::uint8_t (&remote)[4], std::uint16_t remote_port) {
  std::memcpy(&s.local_address, local, 4);
  std::memcpy(&s.remote_address, remote, 4);
  // The high byte goes first whatever the host's byte order: 80 is stored as 00 50 and 54321 as D4
  // 31.
  const std::uint8_t lp[2] = {static_cast<std::uint8_t>(local_port >> 8),
                              static_cast<std::uint8_t>(local_port)};
  const std::uint8_t rp[2] = {static_cast<std::uint8_t>(remote_port >> 8),
                              static_cast<std::uint8_t>(remote_port)};
  std::memcpy(&s.local_port, lp, 2);
  std::memcpy(&s.remote_port, rp, 2);
}

std::string SocketRow(const void* handle, const char* local, const char* remote,
                      const char* state) {
  // The state goes in as it stands, so a caller passes any colour markup along with the word.
  return "<TR><TD>" + Hex(handle) + "</TD><TD>TCP</TD><TD>" + local + "</TD><TD>" + remote +
         "</TD><TD>" + state + "</TD></TR>\r\n";
}

TEST(SocketsPage, RowsInHostOrderEachFlushed) {
  TcpSocketRecord odd{};
  odd.state = 11;
  TcpSocketRecord established{};
  established.next = &odd;
  established.state = kTcpEstablished;
  SetEndpoints(established, {127, 0, 0, 1}, 80, {192, 168, 1, 20}, 54321);
  TcpSocketRecord listening{};
  listening.next = &established;
  listening.state = kTcpListen;
  SetEndpoints(listening, {0, 0, 0, 0}, 80, {0, 0, 0, 0}, 0);

  ListSwap<TcpSocketRecord> swap(tcpSocketList, &listening);
  // Records where the flushes fall, which the joined text alone would not show.
  ChunkStream stream;
  EXPECT_EQ(ShowSockets(stream.file(), &g_req), 0);
  const std::string rows[] = {
      SocketRow(&listening, "0.0.0.0:80", "0.0.0.0:0", "LISTEN"),
      SocketRow(&established, "127.0.0.1:80", "192.168.1.20:54321",
                "<FONT COLOR=#CC0000>ESTABL</FONT>"),
      SocketRow(&odd, "0.0.0.0:0", "0.0.0.0:0", "UNKNOWN"),
  };
  EXPECT_EQ(stream.all(),
            std::string(kPageHead) + kSocketsHead + rows[0] + rows[1] + rows[2] + kFoot);
  // Every finished row leaves at once; the foot follows in the final flush.
  ASSERT_EQ(stream.chunks.size(), 4u);
  // The first chunk also carries the page head, so only its end is compared; the later ones must
  // match exactly.
  EXPECT_TRUE(stream.chunks[0].ends_with(rows[0]));
  EXPECT_EQ(stream.chunks[1], rows[1]);
  EXPECT_EQ(stream.chunks[2], rows[2]);
  EXPECT_EQ(stream.chunks[3], kFoot);
}

TEST(SocketsPage, StateWords) {
  const char* const words[] = {
      "CLOSED",    "LISTEN",   "SYNSENT", "SYNRCVD", "<FONT COLOR=#CC0000>ESTABL</FONT>",
      "CLOSEWAIT", "FINWAIT1", "CLOSING", "LASTACK", "FINWAIT2",
      "TIMEWAIT",  "UNKNOWN"};
  for (std::uint8_t state = 0; state <= 11; ++state) {
    TcpSocketRecord s{};
    // The last pass swaps 11 for 200, so a value far outside the table is tried as well.
    s.state = state == 11 ? 200 : state;
    ListSwap<TcpSocketRecord> swap(tcpSocketList, &s);
    MemStream stream;
    ShowSockets(stream.file(), &g_req);
    // The end of the row is part of the pattern, which ties the word to the last column.
    EXPECT_NE(stream.output().find(std::string("<TD>") + words[state] + "</TD></TR>"),
              std::string::npos)
        << int{state};
  }
}

// A record the platform unlinks and releases while a row is being written
// must stay readable until the walk is over.
TcpSocketRecord* g_released = nullptr;
// Static, not from the heap, so it does not affect the heap figures compared below.
TcpSocketRecord g_tail{};

void ReleaseHeadDuringWrite() {
  // Acts on the first write only; later writes, including the one at close, find null and return.
  if (g_released == nullptr) return;
  TcpSocketRecord* gone = g_released;
  g_released = nullptr;
  // Unlinks the record before releasing it, so from here on only the page's walk still refers to
  // it.
  tcpSocketList = gone->next;
  // An unchanged figure across the release shows that the block was kept for the walk.
  const std::size_t in_use = SysHeapInUse();
  kernel::ReleaseRecord(gone);
  EXPECT_EQ(SysHeapInUse(), in_use) << "released while the page still walks the list";
}

class SocketsPageRelease : public HeapTest {};

TEST_F(SocketsPageRelease, ReleasedRecordOutlivesTheWalk) {
  // Comes from the system heap because the release is expected to give it back there.
  auto* head = static_cast<TcpSocketRecord*>(SysHeapAllocClear(sizeof(TcpSocketRecord)));
  ASSERT_NE(head, nullptr);
  head->state = kTcpListen;
  head->next = &g_tail;
  g_tail.state = kTcpEstablished;
  g_released = head;
  // Taken with the head record already allocated, so the figure must drop below this once that
  // block is freed.
  const std::size_t before_page = SysHeapInUse();

  ListSwap<TcpSocketRecord> swap(tcpSocketList, head);
  ChunkStream stream;
  // Set before the page runs, so the first flushed row, that of the head record, triggers the
  // release.
  stream.on_write = ReleaseHeadDuringWrite;
  ShowSockets(stream.file(), &g_req);
  EXPECT_EQ(g_released, nullptr) << "the release was never triggered";
  // Both rows came out: the walk went on through the released record's link.
  EXPECT_NE(stream.all().find("LISTEN"), std::string::npos);
  EXPECT_NE(stream.all().find("ESTABL"), std::string::npos);
  // Once the walk ended, the deferred release happened.
  EXPECT_LT(SysHeapInUse(), before_page);
}

}  // namespace
