// Heap used by one HTTP request of each kind, alone and four at once, and
// the heap after a long run of requests.
//
// The firmware's pages are registered as the application registers them, and
// every request goes through SysHttpProcessRequest on a service thread of the
// booted kernel, over a memory stream. "Four at once" is lockstep: each read
// and write of the four streams waits until the other three have reached
// theirs, so the four requests are in flight together and switch wherever a
// socket could block on the device. The streams live in host memory: the
// figures are the firmware's own blocks only.
//
//   heap_bench [--requests N]     (N requests in the long run, default 100000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_trace.h"
#include "app/diag.h"
#include "app/form.h"
#include "app/wheel.h"
#include "fs/uromfs.h"
#include "http/asp.h"
#include "http/auth.h"
#include "http/cgi.h"
#include "http/httpd.h"
#include "http/ssi.h"
#include "port_kernel.h"
#include "torva/device.h"
#include "torva/heap.h"
#include "torva/kernel.h"
#include "torva/port_extensions.h"
#include "torva/stream.h"

namespace {

constexpr std::size_t kHeapSize = 204800;  // the program's default heap
constexpr int kThreads = 4;                // the application's service threads
constexpr std::size_t kStaticTarget = 700;
constexpr std::size_t kIncludeBuffers = 513 + 512;   // page window + copy block
constexpr std::size_t kActiveBuffers = 64 + 256 + 257;
constexpr const char kCredentials[] = "bench:secret";

enum class Target { kNone, kStatic, kIncludes, kActive };

struct Kind {
  const char* label;
  const char* path;
  const char* headers;  // header lines, each ending in CR LF
  int status;
  const char* expect;   // the response must contain these (null: nothing more)
  const char* expect_too;
  Target target;
};

// What a browser-like client sends (curl's header set).
#define CLIENT_HEADERS "Host: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"

// clang-format off
constexpr Kind kKinds[] = {
    {"static file", "/index.html", CLIENT_HEADERS, 200, "TORVA Web Interface 0.0.1", nullptr,
     Target::kStatic},
    {"static, no headers", "/index.html", "", 200, "TORVA Web Interface 0.0.1", nullptr,
     Target::kStatic},
    {"static file", "/enlogo.gif", CLIENT_HEADERS, 200, "GIF8", nullptr, Target::kStatic},
    {"CGI", "/wheel.cgi?state=1", CLIENT_HEADERS, 200, "OK: state=1", nullptr, Target::kNone},
    {"CGI", "/threads.cgi", CLIENT_HEADERS, 200, "httpd0", nullptr, Target::kNone},
    {"SSI page, 1 include", "/include.shtml", CLIENT_HEADERS, 200, "TORVA Web Interface 0.0.1",
     "End of the page.", Target::kIncludes},
    {"active page", "/active.asp", CLIENT_HEADERS, 200, "Dummy example: 12:15:02", "4.2.1",
     Target::kActive},
    {"401, no credentials", "/cgi-bin/x", CLIENT_HEADERS, 401, "401 Unauthorized", nullptr,
     Target::kNone},
    {"401, wrong ones", "/cgi-bin/x",
     CLIENT_HEADERS "Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n", 401, "401 Unauthorized",
     nullptr, Target::kNone},
    {"404", "/missing.html", CLIENT_HEADERS, 404, "404 Not Found", nullptr, Target::kNone},
};
// clang-format on
#undef CLIENT_HEADERS
constexpr std::size_t kKindCount = std::size(kKinds);

std::string RequestText(const Kind& kind) {
  std::string text = "GET ";
  text += kind.path;
  text += " HTTP/1.0\r\n";
  text += kind.headers;
  text += "\r\n";
  return text;
}

// ---------------------------------------------------------------- lockstep

// Holds each arriving thread until every thread still in the run has
// arrived; the last one to arrive lets them all go on.
class Barrier {
 public:
  void Start(int threads) {
    active_ = threads;
    arrived_ = 0;
  }
  void Arrive() {
    if (active_ <= 1) return;
    if (++arrived_ == active_) {
      ReleaseAll();
      return;
    }
    const unsigned generation = generation_;
    waiting_[waiting_count_++] = SysThreadCurrent();
    while (generation == generation_) kernel::Block(0);
  }
  // A thread whose requests are done no longer holds the others up.
  void Leave() {
    --active_;
    if (active_ > 0 && arrived_ == active_) ReleaseAll();
  }

 private:
  void ReleaseAll() {
    ++generation_;
    arrived_ = 0;
    for (int i = 0; i < waiting_count_; ++i) kernel::Wake(waiting_[i]);
    waiting_count_ = 0;
  }

  int active_ = 0;
  int arrived_ = 0;
  unsigned generation_ = 0;
  ThreadRecord* waiting_[kThreads] = {};
  int waiting_count_ = 0;
};

Barrier barrier;

enum class Lockstep { kNone, kWrites, kAll };

// ---------------------------------------------------------------- streams

// One connection: the request is read from memory and the response is kept
// for the checks. Unbuffered, as the device's streams are, so every write of
// the firmware reaches the stream's write at once.
class Connection {
 public:
  Connection(const std::string& request, Lockstep lockstep)
      : request_(request), lockstep_(lockstep) {
    cookie_io_functions_t io{};
    io.read = Read;
    io.write = Write;
    file_ = fopencookie(this, "r+", io);
    if (file_ != nullptr) setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~Connection() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  FILE* file() const { return file_; }
  std::size_t response_bytes() const { return written_; }

  bool Answered(const Kind& kind) const {
    char status_line[32];
    std::snprintf(status_line, sizeof status_line, "HTTP/1.0 %d ", kind.status);
    if (response_.compare(0, std::strlen(status_line), status_line) != 0) return false;
    if (kind.expect != nullptr && response_.find(kind.expect) == std::string::npos) return false;
    return kind.expect_too == nullptr || response_.find(kind.expect_too) != std::string::npos;
  }

 private:
  static constexpr std::size_t kKeep = 64 * 1024;

  static ssize_t Read(void* cookie, char* buffer, std::size_t size) {
    auto& c = *static_cast<Connection*>(cookie);
    if (c.lockstep_ == Lockstep::kAll) barrier.Arrive();
    const std::size_t left = c.request_.size() - c.read_;
    const std::size_t n = size < left ? size : left;
    std::memcpy(buffer, c.request_.data() + c.read_, n);
    c.read_ += n;
    return static_cast<ssize_t>(n);
  }
  static ssize_t Write(void* cookie, const char* data, std::size_t size) {
    auto& c = *static_cast<Connection*>(cookie);
    if (c.lockstep_ != Lockstep::kNone) barrier.Arrive();
    if (c.response_.size() < kKeep) c.response_.append(data, size);
    c.written_ += size;
    return static_cast<ssize_t>(size);
  }

  const std::string& request_;
  std::size_t read_ = 0;
  std::string response_;
  std::size_t written_ = 0;
  Lockstep lockstep_;
  FILE* file_ = nullptr;
};

// ---------------------------------------------------------------- workers

struct Job {
  std::span<const Kind* const> kinds;  // served in turn, starting at `first`
  std::size_t first = 0;
  long requests = 1;
  Lockstep lockstep = Lockstep::kAll;
};

struct Worker {
  ThreadRecord* thread = nullptr;
  const Job* job = nullptr;
  long failures = 0;
  std::size_t response_bytes = 0;  // of its last request
};

Worker workers[kThreads];
std::string requests[kKindCount];
int busy = 0;
ThreadRecord* main_thread = nullptr;

std::size_t IndexOf(const Kind& kind) { return static_cast<std::size_t>(&kind - kKinds); }

void Serve(Worker& worker, const Kind& kind, Lockstep lockstep) {
  Connection connection(requests[IndexOf(kind)], lockstep);
  if (connection.file() == nullptr) {
    ++worker.failures;
    return;
  }
  SysHttpProcessRequest(connection.file());
  std::fflush(connection.file());
  if (!connection.Answered(kind)) ++worker.failures;
  worker.response_bytes = connection.response_bytes();
}

void WorkerLoop(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  for (;;) {
    while (worker.job == nullptr) kernel::Block(0);
    const Job& job = *worker.job;
    for (long i = 0; i < job.requests; ++i)
      Serve(worker, *job.kinds[(job.first + static_cast<std::size_t>(i)) % job.kinds.size()],
            job.lockstep);
    worker.job = nullptr;
    barrier.Leave();
    if (--busy == 0) kernel::Wake(main_thread);
  }
}

struct Figures {
  std::size_t peak = 0;     // high-water mark above the start, bytes
  long left = 0;            // bytes in use afterwards beyond the start (0 expected)
  long failures = 0;        // responses without the expected status or text
  std::size_t response_bytes = 0;
  std::vector<trace::Block> blocks;  // live at the peak
};

// Runs one job per worker, all together, and waits for them.
Figures Run(std::span<const Job> jobs) {
  Figures figures;
  const std::size_t start = SysHeapInUse();
  SysHeapResetHighWater();
  trace::Begin();
  barrier.Start(static_cast<int>(jobs.size()));
  busy = static_cast<int>(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    workers[i].job = &jobs[i];
    workers[i].failures = 0;
    kernel::Wake(workers[i].thread);
  }
  while (busy > 0) kernel::Block(0);

  figures.peak = SysHeapHighWater() - start;
  figures.left = static_cast<long>(SysHeapInUse()) - static_cast<long>(start);
  for (std::size_t i = 0; i < jobs.size(); ++i) figures.failures += workers[i].failures;
  figures.response_bytes = workers[0].response_bytes;
  figures.blocks.resize(trace::PeakBlocks(nullptr, 0));
  trace::PeakBlocks(figures.blocks.data(), figures.blocks.size());
  return figures;
}

Figures RunAlone(const Kind& kind) {
  const Kind* const kinds[] = {&kind};
  const Job job{kinds, 0, 1, Lockstep::kAll};
  return Run({&job, 1});
}

Figures RunFour(std::span<const Kind* const> kinds) {
  Job jobs[kThreads];
  for (std::size_t i = 0; i < kThreads; ++i)
    jobs[i] = Job{kinds.subspan(i % kinds.size(), 1), 0, 1, Lockstep::kAll};
  return Run(jobs);
}

// ---------------------------------------------------------------- set-up

// As the application's start-up registers its pages, with credentials set
// for the protected directory.
void RegisterPages() {
  SysRegisterDevice(&devUrom, 0, 0);
  SysRegisterCgi("wheel.cgi", WheelCgi);
  SysRegisterCgi("threads.cgi", ShowThreads);
  SysRegisterCgi("timers.cgi", ShowTimers);
  SysRegisterCgi("sockets.cgi", ShowSockets);
  SysRegisterCgi("form.cgi", ShowForm);
  SysRegisterAuth("cgi-bin", kCredentials);
  SysRegisterSsi();
  SysRegisterAsp();
  SysRegisterAspCallback(ASPCallback);
}

void StartWorkers() {
  for (Worker& worker : workers) worker.thread = SysThreadCreate("httpd0", WorkerLoop, &worker, 1024);
  SysThreadYield();  // each runs up to its first wait for a job
}

// What the port's own socket stream takes from the platform heap once its
// first read has returned: its two 1460-byte buffers, one block per
// connection (before that read it takes nothing).
std::size_t SocketStreamCost() {
  static DeviceRecord device = {};
  device.read = [](FileRecord*, void*, int) { return 0; };
  device.write = [](FileRecord*, const void*, int size) { return size; };
  FileRecord handle{nullptr, &device, nullptr};
  const std::size_t before = SysHeapInUse();
  FILE* stream = _fdopen(&handle, "r+b");
  if (stream == nullptr) return 0;
  std::fgetc(stream);
  const std::size_t cost = SysHeapInUse() - before;
  std::fclose(stream);
  return cost;
}

// What the heap charges for a block of `size` bytes.
std::size_t BlockCost(std::size_t size) {
  const std::size_t before = SysHeapInUse();
  void* block = SysHeapAlloc(size);
  if (block == nullptr) return 0;
  const std::size_t cost = SysHeapInUse() - before;
  SysHeapFree(block);
  return cost;
}

// ---------------------------------------------------------------- report

FILE* out = nullptr;  // the report; standard output carries the firmware's log
long requests_in_long_run = 100000;
int exit_status = 0;

std::size_t Asked(const std::vector<trace::Block>& blocks) {
  std::size_t sum = 0;
  for (const trace::Block& b : blocks) sum += b.asked;
  return sum;
}

struct HandlerShare {
  std::size_t buffers = 0;  // asked by the content handler for itself
  std::size_t files = 0;    // asked by the file store for the files it opened
};

// The part of a peak that the content handler `handler` allocated, directly
// or through what it called.
HandlerShare ShareOf(const std::vector<trace::Block>& blocks, const std::string& handler) {
  HandlerShare share;
  for (const trace::Block& b : blocks) {
    if (!trace::CalledFrom(b, handler)) continue;
    if (trace::Describe(b.caller).location.starts_with("fs/"))
      share.files += b.asked;
    else
      share.buffers += b.asked;
  }
  return share;
}

std::string Verdict(const Kind& kind, const Figures& alone) {
  char text[112];
  switch (kind.target) {
    case Target::kStatic:
      if (alone.peak <= kStaticTarget)
        std::snprintf(text, sizeof text, "<= %zu: met", kStaticTarget);
      else
        std::snprintf(text, sizeof text, "<= %zu: over by %zu", kStaticTarget,
                      alone.peak - kStaticTarget);
      return text;
    case Target::kIncludes:
    case Target::kActive: {
      const bool includes = kind.target == Target::kIncludes;
      // The buffers the page rules give, and the handler's state in one of
      // their blocks.
      const std::size_t buffers = includes ? kIncludeBuffers : kActiveBuffers;
      const std::size_t state = includes ? SsiPageRunStateSize() : AspScannerStateSize();
      const std::size_t limit = buffers + state;
      const HandlerShare share =
          ShareOf(alone.blocks, includes ? "SysHttpProcessSHTML" : "SysHttpProcessAsp");
      std::snprintf(text, sizeof text,
                    "handler buffers %zu <= %zu + %zu state: %s (+%zu file records)",
                    share.buffers, buffers, state, share.buffers <= limit ? "met" : "missed",
                    share.files);
      return text;
    }
    case Target::kNone:
      break;
  }
  return "";
}

void PrintBlocks(const char* title, const Figures& figures, const char* when = "at the peak") {
  std::fprintf(out, "\n%s: %zu bytes %s, %zu asked, %zu blocks\n", title, figures.peak, when,
               Asked(figures.blocks), figures.blocks.size());
  for (const trace::Block& b : figures.blocks) {
    const trace::Site site = trace::Describe(b.caller);
    std::fprintf(out, "  %5zu  (%4zu asked)  %-22s %s\n", b.charged, b.asked,
                 site.location.c_str(), site.functions.c_str());
  }
}

void Check(const char* what, const Figures& figures) {
  if (figures.failures != 0) {
    std::fprintf(out, "FAILED: %s: %ld responses without the expected status or text\n", what,
                 figures.failures);
    exit_status = 1;
  }
  if (figures.left != 0) {
    std::fprintf(out, "FAILED: %s: %ld bytes of heap not given back\n", what, figures.left);
    exit_status = 1;
  }
}

double SecondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The largest block the heap can hand out now: what fragmentation leaves of
// the free bytes.
unsigned long LargestBlock() {
  unsigned long low = 0;
  unsigned long high = SysHeapAvailable();
  while (low < high) {
    const unsigned long mid = low + (high - low + 1) / 2;
    if (void* block = SysHeapAlloc(mid)) {
      SysHeapFree(block);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

void LongRun() {
  const Kind* all[kKindCount];
  for (std::size_t i = 0; i < kKindCount; ++i) all[i] = &kKinds[i];
  Job jobs[kThreads];
  for (std::size_t i = 0; i < kThreads; ++i) {
    // Different kinds side by side, so the blocks of unlike requests
    // interleave in the heap; each thread starts at another kind.
    jobs[i] = Job{all, i * 2, requests_in_long_run / kThreads, Lockstep::kWrites};
  }
  jobs[0].requests += requests_in_long_run % kThreads;

  const unsigned long available_before = SysHeapAvailable();
  const unsigned long largest_before = LargestBlock();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const Figures figures = Run(jobs);
  const double seconds = SecondsSince(start);
  const unsigned long available_after = SysHeapAvailable();
  const unsigned long largest_after = LargestBlock();

  std::fprintf(out,
               "\n%ld requests, every kind in turn on %d threads at once (lockstep on writes), "
               "%.1f s:\n  heap available before %lu, after %lu: %s; peak during the run %zu\n"
               "  largest block to be had before %lu, after %lu\n",
               requests_in_long_run, kThreads, seconds, available_before, available_after,
               available_before == available_after ? "the same" : "DIFFERENT", figures.peak,
               largest_before, largest_after);
  Check("long run", figures);
  if (available_before != available_after) exit_status = 1;
  if (figures.left != 0) {
    std::vector<trace::Block> live(trace::LiveBlocks(nullptr, 0));
    trace::LiveBlocks(live.data(), live.size());
    Figures left;
    left.peak = static_cast<std::size_t>(figures.left);
    left.blocks = live;
    PrintBlocks("left over after the run", left, "still in use");
  }
}

const Kind& KindFor(std::string_view label, std::string_view path) {
  for (const Kind& kind : kKinds)
    if (kind.label == label && kind.path == path) return kind;
  return kKinds[0];
}

struct Results {
  std::vector<Figures> alone = std::vector<Figures>(kKindCount);
  Figures four_static;  // four GET /index.html at once
  Figures four_mixed;   // four different kinds at once
};

Results MeasureAndPrintTable() {
  Results results;
  std::fprintf(out, "%-20s %-20s %6s %6s %6s %6s %6s %7s  %s\n", "kind", "request", "status",
               "alone", "asked", "blocks", "four", "4 alone", "target");
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const Kind& kind = kKinds[i];
    Figures& alone = results.alone[i];
    alone = RunAlone(kind);
    const Kind* const same[] = {&kind};
    const Figures four = RunFour(same);
    std::fprintf(out, "%-20s %-20s %6d %6zu %6zu %6zu %6zu %7zu  %s\n", kind.label, kind.path,
                 kind.status, alone.peak, Asked(alone.blocks), alone.blocks.size(), four.peak,
                 4 * alone.peak, Verdict(kind, alone).c_str());
    Check(kind.path, alone);
    Check(kind.path, four);
    if (i == 0) results.four_static = four;
  }

  const Kind* const mixed[] = {&KindFor("static file", "/index.html"),
                               &KindFor("CGI", "/wheel.cgi?state=1"),
                               &KindFor("SSI page, 1 include", "/include.shtml"),
                               &KindFor("active page", "/active.asp")};
  results.four_mixed = RunFour(mixed);
  std::size_t sum_alone = 0;
  for (const Kind* kind : mixed) sum_alone += results.alone[IndexOf(*kind)].peak;
  std::fprintf(out, "%-41s %6s %6s %6s %6s %6zu %7zu\n",
               "four kinds: index, wheel, include, active", "", "", "", "",
               results.four_mixed.peak, sum_alone);
  Check("four kinds", results.four_mixed);
  return results;
}

void PrintNotes() {
  std::fprintf(out,
               "\nalone: high-water mark of one request above the heap in use before it\n"
               "  (blocks as the heap charges them, header and rounding included: a block\n"
               "  of 1 byte costs %zu, of 12 bytes %zu, of 16 bytes %zu, of 256 bytes %zu).\n"
               "asked: the bytes the firmware asked for in the blocks live at that peak.\n"
               "four: four such requests in lockstep on %d service threads; 4 alone: four\n"
               "  times the alone figure (for the last row, the sum of the four kinds').\n"
               "Not counted (platform, per connection): the port's socket stream takes %zu\n"
               "  bytes of the platform heap from its first read on (two 1460-byte buffers),\n"
               "  and the TCP stack has its socket record; the benchmark's own streams are\n"
               "  host memory.\n",
               BlockCost(1), BlockCost(12), BlockCost(16), BlockCost(256), kThreads,
               SocketStreamCost());
}

void PrintBlockLists(const Results& results) {
  std::fprintf(out, "\nBlocks live at each peak: what the heap charged, what was asked, the line\n"
                    "of the allocation and the functions it was made in.\n");
  for (std::size_t i = 0; i < kKindCount; ++i) {
    std::string title = kKinds[i].label;
    title += ", GET ";
    title += kKinds[i].path;
    title += ", alone";
    PrintBlocks(title.c_str(), results.alone[i]);
  }
  PrintBlocks("four at once, GET /index.html", results.four_static);
  PrintBlocks("four at once, index + wheel + include + active", results.four_mixed);
}

void BenchMain(void*) {
  main_thread = SysThreadCurrent();
  for (std::size_t i = 0; i < kKindCount; ++i) requests[i] = RequestText(kKinds[i]);
  RegisterPages();
  StartWorkers();

  std::fprintf(out, "Peak heap per request, in bytes of the platform heap\n\n");
  trace::KeepStacks(true);
  const Results results = MeasureAndPrintTable();
  PrintNotes();
  PrintBlockLists(results);

  trace::KeepStacks(false);
  LongRun();
  if (trace::Overflowed())
    std::fprintf(out, "\nnote: the block table overflowed; the lists are incomplete\n");
  std::fprintf(out, "\n%s\n", exit_status == 0 ? "all responses as expected" : "FAILURES above");
  std::fflush(out);
  host::Shutdown(exit_status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests_in_long_run = std::strtol(argv[++i], nullptr, 10);
      if (requests_in_long_run < kThreads) requests_in_long_run = kThreads;
    } else {
      std::fprintf(stderr, "usage: %s [--requests N]\n", argv[0]);
      return 2;
    }
  }
  // The report keeps the real standard output; the firmware's console log
  // (one line per wheel command) goes nowhere.
  out = fdopen(dup(STDOUT_FILENO), "w");
  if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("heap_bench");
    return 1;
  }
  if (SysHeapInit(kHeapSize) != 0) {
    std::fprintf(stderr, "heap_bench: cannot set up the heap\n");
    return 1;
  }
  host::Boot(BenchMain, nullptr);
}
