// The program's options, run for real: bad options, --help, a port that is
// taken, a second instance on one EEPROM image, --http-port 0 and the
// credentials' privacy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One run of build/torva with its standard output and error collected.
class Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      unsetenv("TORVA_CREDENTIALS");
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(TORVA_BINARY)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TORVA_BINARY, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Collects output until `text` shows on standard error (true) or the
  // program ends or `seconds` pass (false).
  [[nodiscard]] bool WaitForError(const std::string& text, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (error_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(p, 2, 50);
      if (!Drain() && Exited()) return error_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for the end; the exit status, or -1 when it did not end in time.
  [[nodiscard]] int Wait(int seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
      Drain();
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(50000);
    }
    return -1;
  }
  void Stop() { kill(pid_, SIGTERM); }
  const std::string& output() {
    Drain();
    return output_;
  }
  const std::string& errors() {
    Drain();
    return error_;
  }

 private:
  bool Exited() {
    int status;
    return waitpid(pid_, &status, WNOHANG | WNOWAIT) == pid_;
  }
  bool Drain() {
    bool got = false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, n), got = true;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) error_.append(buffer, n), got = true;
    return got;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string output_, error_;
};

std::string TempPath(const char* stem) {
  std::string path = std::string("/tmp/torva-") + stem + "-XXXXXX";
  close(mkstemp(path.data()));
  unlink(path.c_str());
  return path;
}

// A free port of the given kind; `keep` holds it bound when not null.
std::uint16_t FreePort(int type, int* keep = nullptr) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  if (type == SOCK_STREAM && keep != nullptr) listen(fd, 1);
  socklen_t length = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  if (keep != nullptr)
    *keep = fd;
  else
    close(fd);
  return ntohs(sin.sin_port);
}

// The usual options of a test run: its own image and free ports.
std::vector<std::string> RunArgs(const std::string& nvram) {
  return {"--nvram",          nvram,
          "--http-port",      "0",
          "--discovery-port", std::to_string(FreePort(SOCK_DGRAM))};
}

std::uint16_t ServedPort(const std::string& errors) {
  const std::string prefix = "torva: serving HTTP on 127.0.0.1:";
  const std::size_t at = errors.find(prefix);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::atoi(errors.c_str() + at + prefix.size()));
}

std::string Get(std::uint16_t port, const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      usleep(100000);  // the service threads are not listening yet
      continue;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
    close(fd);
    return response;
  }
  return "(not reached)";
}

TEST(ProgramOptions, BadOptionOrValueExitsWith2NamingIt) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--http-port", "http"}, "option '--http-port': 'http' is not a port number"},
      {{"--heap", "1"}, "option '--heap': '1'"},
      {{"--discovery-mask", "255.255.0"}, "option '--discovery-mask': '255.255.0'"},
      {{"--request-timeout"}, "option '--request-timeout' needs a value"},
      {{"--credentials-file", "/nonexistent/cred"}, "cannot read '/nonexistent/cred'"},
  };
  for (const Case& c : cases) {
    Program program(c.args);
    EXPECT_EQ(program.Wait(), 2) << c.message;
    EXPECT_NE(program.errors().find(c.message), std::string::npos) << program.errors();
    EXPECT_EQ(program.output(), "");  // the console stays silent
  }
}

TEST(ProgramOptions, HelpListsTheOptions) {
  Program program({"--help"});
  EXPECT_EQ(program.Wait(), 0);
  for (const char* option : {"--nvram FILE", "--http-port N", "--discovery-port N", "--heap BYTES",
                             "--discovery-mask A.B.C.D", "--credentials-file FILE",
                             "--request-timeout SECONDS", "--ifname IF", "--dhcp-timeout MS"})
    EXPECT_NE(program.output().find(option), std::string::npos) << option;
}

TEST(ProgramOptions, TakenHttpPortExitsWith1) {
  int holder;
  const std::uint16_t port = FreePort(SOCK_STREAM, &holder);
  const std::string nvram = TempPath("taken");
  Program program({"--nvram", nvram, "--http-port", std::to_string(port)});
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(program.errors().find("cannot serve HTTP on port " + std::to_string(port)),
            std::string::npos)
      << program.errors();
  EXPECT_EQ(program.output(), "");
  close(holder);
  unlink(nvram.c_str());
}

TEST(ProgramOptions, SecondInstanceOnOneImageIsRefused) {
  const std::string nvram = TempPath("twice");
  Program first(RunArgs(nvram));
  ASSERT_TRUE(first.WaitForError("serving HTTP on")) << first.errors();
  Program second(RunArgs(nvram));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.errors().find("in use by another instance"), std::string::npos)
      << second.errors();
  first.Stop();
  EXPECT_EQ(first.Wait(), 0);
  unlink(nvram.c_str());
}

TEST(ProgramOptions, PickedHttpPortIsShownAndServed) {
  const std::string nvram = TempPath("picked");
  Program program(RunArgs(nvram));
  ASSERT_TRUE(program.WaitForError("serving HTTP on")) << program.errors();
  const std::uint16_t port = ServedPort(program.errors());
  ASSERT_NE(port, 0);
  EXPECT_EQ(Get(port, "/").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_NE(program.errors().find("admits nobody"), std::string::npos) << program.errors();
  program.Stop();
  EXPECT_EQ(program.Wait(), 0);
  unlink(nvram.c_str());
}

TEST(ProgramOptions, CredentialsAreNeverShown) {
  const std::string nvram = TempPath("secret");
  const std::string cred = TempPath("cred");
  {
    const int fd = open(cred.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, "admin:fileSecret\n", 17), 17);
    close(fd);
  }
  for (bool from_file : {false, true}) {
    std::vector<std::string> args = RunArgs(nvram);
    if (from_file) args.insert(args.end(), {"--credentials-file", cred});
    Program program(args, {"TORVA_CREDENTIALS=admin:envSecret"});
    ASSERT_TRUE(program.WaitForError("serving HTTP on")) << program.errors();
    const std::uint16_t port = ServedPort(program.errors());
    const std::string page = Get(port, "/threads.cgi");
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;
    program.Stop();
    EXPECT_EQ(program.Wait(), 0);
    for (const std::string* text : {&program.output(), &program.errors(), &page}) {
      EXPECT_EQ(text->find("Secret"), std::string::npos) << *text;
    }
    EXPECT_EQ(program.errors().find("admits nobody"), std::string::npos) << program.errors();
  }
  unlink(cred.c_str());
  unlink(nvram.c_str());
}

}  // namespace
