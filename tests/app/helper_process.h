// Running build/torva as a child process for end-to-end tests, and a few
// plain client sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class TorvaProcess {
 public:
  // Starts the program with `args` (after the program name), standard output
  // and error on pipes. The EEPROM image defaults to a fresh temporary file.
  explicit TorvaProcess(std::vector<std::string> args);
  // The same for another build of the program (e.g. one with other content),
  // with `environment` changed in the child: "NAME=value" set, "NAME" unset.
  TorvaProcess(std::string binary, std::vector<std::string> args,
               std::vector<std::string> environment = {});
  // Runs `child` in a forked child instead (its result is the exit status),
  // with the same pipes: for firmware booted inside a test program.
  explicit TorvaProcess(const std::function<int()>& child);
  ~TorvaProcess();  // stops the program
  TorvaProcess(const TorvaProcess&) = delete;
  TorvaProcess& operator=(const TorvaProcess&) = delete;

  // Reads until the console holds `text` (counted `count` times), or the time
  // runs out. True when found; a caller that ignored a timeout would turn a
  // mismatch into a silent wait, hence nodiscard on every wait.
  [[nodiscard]] bool WaitConsole(const std::string& text, int count = 1,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The same for standard error (the port's own messages).
  [[nodiscard]] bool WaitErrors(const std::string& text,
                                std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The HTTP host port announced on standard error; 0 when none came.
  [[nodiscard]] int WaitHttpPort(std::chrono::milliseconds limit = std::chrono::seconds(15));
  const std::string& console() const { return out_; }
  const std::string& errors() const { return err_; }
  // Stops it (SIGTERM) and returns its exit status.
  int Stop();
  // Waits for it to end by itself; -1 when it was still running.
  [[nodiscard]] int WaitExit(std::chrono::milliseconds limit);

 private:
  void Pump(std::chrono::milliseconds limit);
  void Spawn(const std::function<void()>& child);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

// A fresh, not yet existing temporary path (removed again by the caller).
std::string TempPath(const char* stem);

// A TCP port no one listens on right now.
int FreeTcpPort();
// A UDP port no one uses right now, as text (keeps test instances off the
// discovery port of the machine).
std::string FreeUdpPort();

// Counts non-overlapping occurrences.
int CountOf(const std::string& text, const std::string& what);

// Client side: a connected TCP socket to 127.0.0.1:port, or -1 with errno.
int ConnectLocal(int port);
// As ConnectLocal, but retries while the connection is refused: the device
// listens only while a service thread waits for a client.
int ConnectLocalWhenListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Connects, sends `text` (if any) and keeps the connection once the console
// shows `line` `count` times; a connection that no thread took (reset, as no
// thread waited in accept yet) is made again, for up to 15 s. -1 if never.
int ConnectUntilLogged(TorvaProcess& torva, int port, const std::string& text,
                       const std::string& line, int count);
// Sends `request` (connecting as ConnectLocalWhenListening) and reads until
// the peer closes. A connection reset before any byte (no thread waited in
// accept yet) is tried again for up to 5 s; "" when it stays refused, or when
// the peer closes without an answer.
std::string Exchange(int port, const std::string& request);
// Reads from `fd` until the peer closes (or `limit` runs out).
std::string ReadAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The whole response (head and body) that curl receives for `path` on
// 127.0.0.1:port, with further curl `arguments`. Only a refused connection is
// tried again, for up to 5 s (the device listens only while a service thread
// waits); an answer, whatever its status, never is.
std::string Curl(int port, const std::string& path, const std::string& arguments = "");
