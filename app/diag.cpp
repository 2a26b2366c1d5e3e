// Diagnostic pages: the operating system's threads, timers and TCP sockets.
//
// Each page walks a platform list in place. A write can block and let the
// platform unlink and release records, so every walk holds a list pin (a
// released record then keeps its memory and link until the walk ends), and
// each row's values are copied before any of them is written.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/diag.h"
#include "app/html.h"
#include "torva/kernel.h"
#include "torva/netif.h"
#include "torva/tcp.h"

namespace {

class ListPin {
 public:
  ListPin() { SysListPin(); }
  ~ListPin() { SysListUnpin(); }
  ListPin(const ListPin&) = delete;
  ListPin& operator=(const ListPin&) = delete;
};

unsigned long Address(const void* pointer) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The fixed head of every page, then the page's title, as the window's and
// as its heading.
void BeginPage(FILE* stream, HttpRequest* req, const char* title) {
  SysHttpSendHeaderTop(stream, req, 200, "Ok");
  SysHttpSendHeaderBot(stream, html_mt, -1);
  fputs("<HTML><HEAD><TITLE>", stream);
  fputs(title, stream);
  fputs("</TITLE></HEAD><BODY><H1>", stream);
  fputs(title, stream);
  fputs("</H1>\r\n", stream);
}

// Every table's head starts with the records' handles.
void BeginTable(FILE* stream, const char* columns) {
  fputs("<TABLE BORDER><TR><TH>Handle</TH>", stream);
  fputs(columns, stream);
}

// Inline: its frame would stand under the flush, the pages' deepest call.
[[gnu::always_inline]] inline void EndPage(FILE* stream) {
  fputs("</TABLE></BODY></HTML>", stream);
  fflush(stream);
}

// Hands each record of a platform list, from `head` on, to `write_row`. A
// row's write can block, so the lists stay pinned for the whole walk.
template <typename Record, typename WriteRow>
void WalkPinned(const Record* head, WriteRow write_row) {
  const ListPin pin;
  for (const Record* record = head; record != nullptr; record = record->next) write_row(*record);
}

namespace threads {

constexpr const char columns[] =
    "<TH>Name</TH><TH>Priority</TH><TH>Status</TH>"
    "<TH>Event<BR>Queue</TH><TH>Timer</TH><TH>Stack-<BR>pointer</TH><TH>Free<BR>Stack</TH>"
    "</TR>\r\n";
constexpr const char tfmt[] =
    "<TR><TD>%08lX</TD><TD>%s</TD><TD>%u</TD><TD>%s</TD><TD>%08lX</TD><TD>%08lX</TD>"
    "<TD>%08lX</TD><TD>%lu</TD><TD>%s</TD></TR>\r\n";
constexpr const char* thread_states[] = {
    "TRM",
    "<FONT COLOR=#CC0000>RUN</FONT>",
    "<FONT COLOR=#339966>RDY</FONT>",
    "SLP",
};

struct Row {
  unsigned long handle;
  char name[kThreadNameMax + 1];
  unsigned priority;
  const char* state;
  unsigned long event_queue;
  unsigned long timer;
  unsigned long stack_pointer;
  unsigned long free_stack;
  const char* guard;
};

Row Copy(const ThreadRecord& thread) {
  Row row{};
  row.handle = Address(&thread);
  std::memcpy(row.name, thread.name, sizeof row.name);
  row.name[kThreadNameMax] = '\0';
  row.priority = thread.priority;
  // The kernel has no other states; an unknown one shows an empty cell.
  row.state = thread.state < std::size(thread_states) ? thread_states[thread.state] : "";
  row.event_queue = Address(thread.event_queue);
  row.timer = Address(thread.timer);
  row.stack_pointer = static_cast<unsigned long>(thread.stack_pointer);
  const auto stack_base = reinterpret_cast<std::uintptr_t>(thread.stack_memory);
  row.free_stack = static_cast<unsigned long>(thread.stack_pointer - stack_base);
  std::uint32_t guard = 0;
  if (thread.stack_memory != nullptr) std::memcpy(&guard, thread.stack_memory, sizeof guard);
  row.guard = guard == kStackGuardWord ? "OK" : "Corr";
  return row;
}

void Write(FILE* stream, const Row& row) {
  fprintf(stream, tfmt, row.handle, row.name, row.priority, row.state, row.event_queue, row.timer,
          row.stack_pointer, row.free_stack, row.guard);
}

}  // namespace threads

namespace timers {

constexpr const char columns[] =
    "<TH>Countdown</TH><TH>Tick Reload</TH>"
    "<TH>Callback<BR>Address</TH><TH>Callback<BR>Argument</TH></TR>\r\n";
constexpr const char tfmt[] =
    "<TR><TD>%08lX</TD><TD>%lu</TD><TD>%lu</TD><TD>%08lX</TD><TD>%08lX</TD></TR>\r\n";
struct Row {
  unsigned long handle;
  unsigned long countdown;
  unsigned long reload;
  unsigned long callback;
  unsigned long argument;
};

// `countdown` is the running sum of the delta list up to and including `timer`.
Row Copy(const TimerRecord& timer, unsigned long countdown) {
  return Row{Address(&timer), countdown, timer.reload_ticks,
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(timer.callback)),
             Address(timer.argument)};
}

void Write(FILE* stream, const Row& row) {
  fprintf(stream, tfmt, row.handle, row.countdown, row.reload, row.callback, row.argument);
}

}  // namespace timers

namespace sockets {

constexpr const char columns[] =
    "<TH>Type</TH><TH>Local</TH><TH>Remote</TH><TH>Status</TH></TR>\r\n";
constexpr const char tfmt1[] = "<TR><TD>%08lX</TD><TD>TCP</TD><TD>%s:%u</TD>";
constexpr const char tfmt2[] = "<TD>%s:%u</TD><TD>";
constexpr const char row_end[] = "</TD></TR>\r\n";

constexpr const char st_closed[] = "CLOSED";
constexpr const char st_listen[] = "LISTEN";
constexpr const char st_synsent[] = "SYNSENT";
constexpr const char st_synrcvd[] = "SYNRCVD";
constexpr const char st_established[] = "<FONT COLOR=#CC0000>ESTABL</FONT>";
constexpr const char st_closewait[] = "CLOSEWAIT";
constexpr const char st_finwait1[] = "FINWAIT1";
constexpr const char st_closing[] = "CLOSING";
constexpr const char st_lastack[] = "LASTACK";
constexpr const char st_finwait2[] = "FINWAIT2";
constexpr const char st_timewait[] = "TIMEWAIT";
constexpr const char st_unknown[] = "UNKNOWN";

// Indexed by the TCP state byte.
constexpr const char* kStateWords[] = {
    st_closed,   st_listen,  st_synsent, st_synrcvd,  st_established, st_closewait,
    st_finwait1, st_closing, st_lastack, st_finwait2, st_timewait,
};
static_assert(std::size(kStateWords) == kTcpTimeWait + 1);

const char* StateWord(std::uint8_t state) {
  return state < std::size(kStateWords) ? kStateWords[state] : st_unknown;
}

// A port field holds its two bytes in network order.
unsigned HostPort(const std::uint16_t& field) {
  std::uint8_t bytes[2];
  std::memcpy(bytes, &field, sizeof bytes);
  return static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
}

struct Row {
  unsigned long handle;
  const char* state;
  std::uint32_t local_address;
  unsigned local_port;
  std::uint32_t remote_address;
  unsigned remote_port;
};

Row Copy(const TcpSocketRecord& socket) {
  return Row{Address(&socket),      StateWord(socket.state),
             socket.local_address,  HostPort(socket.local_port),
             socket.remote_address, HostPort(socket.remote_port)};
}

// The address text lives in one shared buffer: each is written before the
// next is converted.
void Write(FILE* stream, const Row& row) {
  fprintf(stream, tfmt1, row.handle, SysInetNtoa(row.local_address), row.local_port);
  fprintf(stream, tfmt2, SysInetNtoa(row.remote_address), row.remote_port);
  fputs(row.state, stream);
  fputs(row_end, stream);
  fflush(stream);
}

}  // namespace sockets

}  // namespace

int ShowThreads(FILE* stream, HttpRequest* req) {
  BeginPage(stream, req, "Threads");
  BeginTable(stream, threads::columns);
  WalkPinned(sysThreadList, [stream](const ThreadRecord& thread) {
    threads::Write(stream, threads::Copy(thread));
  });
  EndPage(stream);
  return 0;
}

int ShowTimers(FILE* stream, HttpRequest* req) {
  BeginPage(stream, req, "Timers");
  if (sysTimerList != nullptr) {
    BeginTable(stream, timers::columns);
    unsigned long countdown = 0;
    WalkPinned(sysTimerList, [stream, &countdown](const TimerRecord& timer) {
      countdown += timer.ticks_left;
      timers::Write(stream, timers::Copy(timer, countdown));
    });
  }
  EndPage(stream);
  return 0;
}

int ShowSockets(FILE* stream, HttpRequest* req) {
  BeginPage(stream, req, "Sockets");
  BeginTable(stream, sockets::columns);
  WalkPinned(tcpSocketList, [stream](const TcpSocketRecord& socket) {
    sockets::Write(stream, sockets::Copy(socket));
  });
  EndPage(stream);
  return 0;
}
