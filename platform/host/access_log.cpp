// The access log: records built from the bytes a connection carries, one
// line each, written whole with one write(2) so lines of an appended file
// never interleave.
#include "access_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "port_kernel.h"

namespace host {

struct AccessEntry {
  timespec started;          // wall clock, for the line's time
  std::uint64_t started_ms;  // NowMs(), for the duration
  std::uint32_t address;     // network order
  std::uint16_t port;        // host order
  char request[kAccessRequestMax];
  int request_length;
  bool request_done;  // the request line was told
  int status;         // 0 until a head was written
  std::uint64_t sent;
};

namespace {

int log_fd = -1;

// Appends the request line, escaped; returns the new end.
char* AppendEscaped(char* out, const char* text, int length) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      *out++ = '\\';
      *out++ = '\\';
    } else if (byte < 0x20 || byte >= 0x7F || byte == '"') {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0xF];
    } else {
      *out++ = static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace

int AccessLogOpen(const char* path, std::FILE* errors) {
  if (log_fd > STDERR_FILENO) close(log_fd);
  log_fd = -1;
  if (std::strcmp(path, "-") == 0) {
    log_fd = STDERR_FILENO;
    return 0;
  }
  log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::fprintf(errors, "torva: option '--access-log': cannot open '%s': %s\n", path,
                 std::strerror(errno));
    return -1;
  }
  return 0;
}

AccessEntry* AccessLogBegin(std::uint32_t address, std::uint16_t port) {
  if (log_fd < 0) return nullptr;
  auto* e = new (std::nothrow) AccessEntry{};
  if (e == nullptr) return nullptr;
  clock_gettime(CLOCK_REALTIME, &e->started);
  e->started_ms = kernel::NowMs();
  e->address = address;
  e->port = port;
  return e;
}

void AccessLogRequestLine(AccessEntry* e, const char* line) {
  if (e == nullptr || e->request_done) return;
  e->request_done = true;
  for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
    if (e->request_length == kAccessRequestMax) return;
    e->request[e->request_length++] = *c;
  }
  // The CR of a CR LF belongs to the line end.
  if (e->request_length > 0 && e->request[e->request_length - 1] == '\r') --e->request_length;
}

void AccessLogStatus(AccessEntry* e, int code) {
  if (e != nullptr && e->status == 0) e->status = code;
}

void AccessLogSent(AccessEntry* e, int size) {
  if (e != nullptr && size > 0) e->sent += static_cast<std::uint64_t>(size);
}

void AccessLogEnd(AccessEntry*& e) {
  if (e == nullptr) return;
  tm utc{};
  gmtime_r(&e->started.tv_sec, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char address[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = e->address;
  inet_ntop(AF_INET, &in, address, sizeof address);
  char status[12] = "-";
  if (e->status > 0) std::snprintf(status, sizeof status, "%d", e->status);

  // Every request byte may grow to four when escaped.
  char line[128 + 4 * kAccessRequestMax];
  int n = std::snprintf(line, sizeof line, "%s.%03ldZ %s:%u \"", when, e->started.tv_nsec / 1000000,
                        address, e->port);
  char* end = AppendEscaped(line + n, e->request, e->request_length);
  n = static_cast<int>(end - line);
  n += std::snprintf(end, sizeof line - static_cast<std::size_t>(n), "\" %s %llu %llu\n", status,
                     static_cast<unsigned long long>(e->sent),
                     static_cast<unsigned long long>(kernel::NowMs() - e->started_ms));
  for (const char* p = line; n > 0;) {
    const ssize_t written = write(log_fd, p, static_cast<std::size_t>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // a full disk loses the line, not the connection
    p += written;
    n -= static_cast<int>(written);
  }
  delete e;
  e = nullptr;
}

}  // namespace host
