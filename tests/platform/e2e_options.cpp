// The program's options, run for real: bad options, --help and --version, a
// port that is taken, a second instance on one EEPROM image or discovery
// port, --http-port 0, the credentials' privacy and the access log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.h"

namespace {

// One run of build/torva as every end-to-end test runs it, without the
// credentials of the test's own environment unless `env` gives them.
class Program {
 public:
  Program(std::vector<std::string> args, std::vector<std::string> env = {})
      : torva_(TORVA_BINARY, std::move(args), WithoutCredentials(std::move(env))) {}

  // Collects output until `text` shows on standard error (true) or
  // `seconds` pass (false).
  [[nodiscard]] bool WaitForError(const std::string& text, int seconds = 10) {
    return torva_.WaitErrors(text, std::chrono::seconds(seconds));
  }
  // Waits for the end; the exit status, or -1 when it did not end in time.
  [[nodiscard]] int Wait(int seconds = 10) {
    return torva_.WaitExit(std::chrono::seconds(seconds));
  }
  void Stop() { torva_.Stop(); }
  const std::string& output() const { return torva_.console(); }
  const std::string& errors() const { return torva_.errors(); }

 private:
  static std::vector<std::string> WithoutCredentials(std::vector<std::string> env) {
    env.insert(env.begin(), "TORVA_CREDENTIALS");
    return env;
  }
  TorvaProcess torva_;
};

// A free port of the given kind; `keep` holds it bound when not null.
std::uint16_t FreePort(int type, int* keep = nullptr) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below tells which it chose. Without `keep` the
  // socket is closed before the return, so that the program under test can bind the number.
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
  // With HTTP port 0 the program picks one itself, and ServedPort() reads it back. Every call
  // looks for a new discovery port, so two instances on one image can clash over the image alone.
  return {"--nvram",          nvram,
          "--http-port",      "0",
          "--discovery-port", std::to_string(FreePort(SOCK_DGRAM))};
}

std::uint16_t ServedPort(const std::string& errors) {
  const std::string prefix = "torva: serving HTTP on 127.0.0.1:";
  const std::size_t at = errors.find(prefix);
  // atoi stops at the first character that is no digit, so the rest of the output does no harm. 0
  // means the line has not been seen.
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::atoi(errors.c_str() + at + prefix.size()));
}

std::string Get(std::uint16_t port, const std::string& path) {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

TEST(ProgramOptions, BadOptionOrValueExitsWith2NamingIt) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Messages are looked for as substrings. Those for --heap and --discovery-mask stop after the
  // quoted value and leave the wording of the reason open.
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
  // Each name stands with its placeholder, so changing either in the help text fails here.
  for (const char* option :
       {"--nvram FILE", "--http-port N", "--discovery-port N", "--heap BYTES",
        "--discovery-mask A.B.C.D", "--credentials-file FILE", "--request-timeout SECONDS",
        "--ifname IF", "--dhcp-timeout MS", "--access-log FILE", "--help", "--version"})
    EXPECT_NE(program.output().find(option), std::string::npos) << option;
  EXPECT_EQ(program.errors(), "");
}

// Not the device's console: the device never started. The project's version
// first, then the one the Server head and the console's banner show.
TEST(ProgramOptions, VersionGoesToStandardOutput) {
  Program program({"--version"});
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(std::regex_match(
      program.output(), std::regex("torva [0-9]+\\.[0-9]+\\.[0-9]+ \\(TorvaOS 4\\.2\\.1\\)\n")))
      << program.output();
  EXPECT_EQ(program.errors(), "");
}

TEST(ProgramOptions, TakenHttpPortExitsWith1) {
  int holder;
  // The holder stays open until the program has ended, so the port is taken for the whole run.
  // Status 1 is a failure to start, as opposed to 2 for a bad option.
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
  // The first must be serving before the second starts, or either of them could be the one
  // refused.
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
  // rfind with position 0 matches at the very start or not at all.
  EXPECT_EQ(Get(port, "/").rfind("HTTP/1.0 200", 0), 0u);
  // The note may come after the port's line: wait for it.
  EXPECT_TRUE(program.WaitForError("admits nobody")) << program.errors();
  program.Stop();
  EXPECT_EQ(program.Wait(), 0);
  unlink(nvram.c_str());
}

TEST(ProgramOptions, CredentialsAreNeverShown) {
  const std::string nvram = TempPath("secret");
  const std::string cred = TempPath("cred");
  {
    const int fd = open(cred.c_str(), O_CREAT | O_WRONLY, 0600);
    // 6 bytes of "admin:", 10 of the password and the newline make 17.
    ASSERT_EQ(write(fd, "admin:fileSecret\n", 17), 17);
    close(fd);
  }
  // The environment variable is set in both runs and the file is added in the second, so each
  // password is in play at least once. Both contain "Secret", which lets one search find either.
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
    // The note appears when there are no credentials. Its absence shows that they were taken in,
    // without which the search above would prove nothing.
    EXPECT_EQ(program.errors().find("admits nobody"), std::string::npos) << program.errors();
  }
  unlink(cred.c_str());
  unlink(nvram.c_str());
}

// A UDP socket on the port beside the device, bound as the PC tool binds
// it (SO_REUSEADDR); -1 when it could not be had.
int ShareUdpPort(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Has to come before bind. The address is left zero, INADDR_ANY, so that broadcasts arrive too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once a 36-byte announcement (kind 1) arrives on `fd`.
bool AnnouncementArrives(int fd, int seconds = 10) {
  // Ten rounds of 100 ms make a second. A datagram of another length or kind uses up a round and
  // is passed over.
  for (int waited = 0; waited < seconds * 10; ++waited) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char data[128];
    if (recv(fd, data, sizeof data, 0) == 36 && data[4] == 1) return true;
  }
  return false;
}

// The port is shared with a tool listening on it, but not with a second
// device; the lock goes with the device that held it.
TEST(ProgramOptions, DiscoveryPortIsSharedWithTheToolButNotAnotherDevice) {
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  // Bound before the device starts, so its start-up announcement is not missed.
  const int tool = ShareUdpPort(port);
  ASSERT_GE(tool, 0);
  const std::string nvram = TempPath("disc1"), other = TempPath("disc2");
  const std::vector<std::string> args = {"--http-port", "0", "--discovery-port",
                                         std::to_string(port)};
  // The instances differ in their image only, so a refusal can come from nothing but the discovery
  // port.
  auto with_image = [&args](const std::string& image) {
    std::vector<std::string> all = {"--nvram", image};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  {
    Program first(with_image(nvram));
    ASSERT_TRUE(first.WaitForError("serving HTTP on")) << first.errors();
    EXPECT_TRUE(AnnouncementArrives(tool)) << "the tool hears the device";

    Program second(with_image(other));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.errors().find("the discovery port " + std::to_string(port) +
                                   " is in use by another instance"),
              std::string::npos)
        << second.errors();
    EXPECT_EQ(second.output(), "");
    first.Stop();
    EXPECT_EQ(first.Wait(), 0);
  }
  // Uses the image of the refused instance and the port of the ended one, so it serves only if
  // neither is still locked.
  Program again(with_image(other));
  EXPECT_TRUE(again.WaitForError("serving HTTP on")) << again.errors();
  close(tool);
  unlink(nvram.c_str());
  unlink(other.c_str());
}

// The console with its connection numbers and heap figures left out.
std::string ConsoleShape(const std::string& console) {
  // A run of digits becomes one N whatever its length, so 7 and 1234 compare equal.
  return std::regex_replace(console, std::regex("[0-9]+"), "N");
}

// One line per connection, on the port's side: standard output stays the
// console, byte for byte the shape it has without the log.
TEST(ProgramOptions, AccessLogLinePerConnection) {
  const std::string nvram = TempPath("log-nvram"), log = TempPath("log");
  const std::string long_path(300, 'x');
  const std::string requests[] = {
      "GET / HTTP/1.0\r\n\r\n",
      "GET /a\\b\x01\"c\xff HTTP/1.0\r\n\r\n",    // escaped in the log
      "GET /" + long_path + " HTTP/1.0\r\n\r\n",  // cut to 200 bytes
      "BREW / HTTP/1.0\n\n",                      // LF only, unknown method
  };
  // Regular expressions, in the order of the requests. The log doubles a backslash and writes a
  // quote as \x22, so no bare quote occurs inside the quoted field. The cut request keeps 5 bytes
  // of "GET /" and 195 of the path, 200 together.
  const std::string expected_lines[] = {
      R"("GET / HTTP/1\.0" 200)",
      R"("GET /a\\\\b\\x01\\x22c\\xff HTTP/1\.0" 404)",
      "\"GET /" + std::string(195, 'x') + "\" 400",
      R"("BREW / HTTP/1\.0" 501)",
  };
  std::string consoles[2];
  // The second run overwrites the first, so the sizes compared below are those of the run with the
  // log.
  std::string responses[std::size(requests)];
  for (int with_log = 0; with_log < 2; ++with_log) {
    unlink(nvram.c_str());  // both runs start from a blank image
    std::vector<std::string> args = RunArgs(nvram);
    if (with_log) args.insert(args.end(), {"--access-log", log});
    Program program(args);
    ASSERT_TRUE(program.WaitForError("serving HTTP on")) << program.errors();
    const std::uint16_t port = ServedPort(program.errors());
    for (std::size_t i = 0; i < std::size(requests); ++i)
      responses[i] = Exchange(port, requests[i]);
    program.Stop();
    EXPECT_EQ(program.Wait(), 0);
    consoles[with_log] = program.output();
    EXPECT_EQ(program.errors().find("GET"), std::string::npos) << program.errors();
  }
  EXPECT_EQ(ConsoleShape(consoles[1]), ConsoleShape(consoles[0]));
  EXPECT_EQ(consoles[1].find("GET"), std::string::npos);

  std::ifstream in(log);
  std::string line;
  // Time, client address and port, request, status or "-", bytes sent, and a last number that is
  // not checked. The second group is the byte count.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ "[^"]*" (\d{3}|-) (\d+) \d+)");
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ASSERT_TRUE(std::getline(in, line)) << "line " << i;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(" " + expected_lines[i] + " "))) << line;
    EXPECT_EQ(match[2], std::to_string(responses[i].size())) << "bytes sent: " << line;
  }
  // A fifth line would mean more than one for some connection.
  EXPECT_FALSE(std::getline(in, line)) << line;
  unlink(log.c_str());
  unlink(nvram.c_str());
}

// "-" is standard error, since standard output is the console.
TEST(ProgramOptions, AccessLogOnStandardError) {
  const std::string nvram = TempPath("log-stderr");
  std::vector<std::string> args = RunArgs(nvram);
  args.insert(args.end(), {"--access-log", "-"});
  Program program(args);
  ASSERT_TRUE(program.WaitForError("serving HTTP on")) << program.errors();
  Get(ServedPort(program.errors()), "/missing");
  // The line may be written after the response has been read, so it is waited for.
  EXPECT_TRUE(program.WaitForError("\"GET /missing HTTP/1.0\" 404 ")) << program.errors();
  EXPECT_EQ(program.output().find("GET"), std::string::npos) << program.output();
  program.Stop();
  EXPECT_EQ(program.Wait(), 0);

  Program refused({"--access-log", "/nonexistent/dir/log"});
  // A log that cannot be opened counts as a bad option value, hence 2 and not 1.
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_NE(refused.errors().find("option '--access-log': cannot open '/nonexistent/dir/log'"),
            std::string::npos)
      << refused.errors();
  unlink(nvram.c_str());
}

}  // namespace
