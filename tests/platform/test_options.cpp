// The program's options and the settings taken from them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/options.h"
#include "platform/host/port_io.h"
#include "torva/settings.h"

namespace {

// What one parse gave: its result, the options as filled in, and the text written to the error
// stream.
struct Parsed {
  host::ParseResult result;
  host::Options options;
  std::string errors;
};

// Runs the parser as the program would, with the program name put in front as argv[0], and
// collects its messages in memory instead of on standard error.
Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "torva");
  Parsed parsed{};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* errors = open_memstream(&text, &size);
  parsed.result = host::ParseOptions(static_cast<int>(args.size()),
                                     const_cast<char* const*>(args.data()), parsed.options, errors);
  // The text and its size are final only once the stream is closed. The buffer then belongs to
  // this function, which copies it and frees it.
  std::fclose(errors);
  parsed.errors.assign(text, size);
  std::free(text);
  return parsed;
}

TEST(Options, DefaultsWithoutArguments) {
  const Parsed p = Parse({});
  ASSERT_EQ(p.result, host::ParseResult::kRun);
  EXPECT_STREQ(p.options.nvram, "torva.eeprom");
  EXPECT_EQ(p.options.http_port, 8080);
  EXPECT_EQ(p.options.discovery_port, 9806);
  EXPECT_EQ(p.options.heap, 204800u);
  EXPECT_EQ(p.options.discovery_mask, 0xFFFFFFFFu);
  EXPECT_EQ(p.options.request_timeout_s, 10u);
  EXPECT_EQ(p.options.ifname, nullptr);
  EXPECT_FALSE(p.options.dhcp_timeout_set);
  EXPECT_EQ(p.options.access_log, nullptr);
  EXPECT_EQ(p.errors, "");
}

// A value may follow as the next argument or after an equals sign; the list mixes both forms.
TEST(Options, EveryOptionInBothSpellings) {
  const Parsed p =
      Parse({"--nvram", "dev.eeprom", "--http-port=0", "--discovery-port", "19806", "--heap=65536",
             "--discovery-mask", "192.168.1.0", "--credentials-file=cred", "--request-timeout", "0",
             "--ifname=veth0", "--dhcp-timeout", "1500", "--access-log=-"});
  ASSERT_EQ(p.result, host::ParseResult::kRun) << p.errors;
  EXPECT_STREQ(p.options.nvram, "dev.eeprom");
  // Port 0 is accepted for HTTP, while --discovery-port refuses it.
  EXPECT_EQ(p.options.http_port, 0);
  EXPECT_EQ(p.options.discovery_port, 19806);
  EXPECT_EQ(p.options.heap, 65536u);
  // The first number is the lowest byte: 192 is C0, 168 is A8, then 01 and 00.
  EXPECT_EQ(p.options.discovery_mask, 0x0001A8C0u);  // network order
  EXPECT_STREQ(p.options.credentials_file, "cred");
  EXPECT_EQ(p.options.request_timeout_s, 0u);
  EXPECT_STREQ(p.options.ifname, "veth0");
  EXPECT_TRUE(p.options.dhcp_timeout_set);
  EXPECT_EQ(p.options.dhcp_timeout_ms, 1500u);
  EXPECT_STREQ(p.options.access_log, "-");
}

// LAN mode owns its interface and serves the device's own port 80, unless
// --http-port (given before or after --ifname, even as 8080) says otherwise.
TEST(Options, HttpPortInLanMode) {
  struct Case {
    std::vector<const char*> args;
    std::uint16_t port;
  };
  // The third row gives 8080, the same as the ordinary default, so comparing values is not enough:
  // the parser has to know whether the option was given. The fourth row gives the port before
  // --ifname, so LAN mode's 80 must not overwrite a port already set.
  const Case cases[] = {
      {{}, 8080},
      {{"--ifname", "eth0"}, 80},
      {{"--ifname", "eth0", "--http-port", "8080"}, 8080},
      {{"--http-port=0", "--ifname", "eth0"}, 0},
      {{"--http-port", "9000"}, 9000},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.result, host::ParseResult::kRun) << p.errors;
    // The first row has no arguments, so there is no args[0] to print.
    EXPECT_EQ(p.options.http_port, c.port) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// Help and version are found after other valid options too. When both are given, the first one
// decides: --version before --help gives kVersion.
TEST(Options, HelpAndVersion) {
  EXPECT_EQ(Parse({"--help"}).result, host::ParseResult::kHelp);
  EXPECT_EQ(Parse({"--http-port", "1", "-h"}).result, host::ParseResult::kHelp);
  EXPECT_EQ(Parse({"--version"}).result, host::ParseResult::kVersion);
  EXPECT_EQ(Parse({"--version", "--help"}).result, host::ParseResult::kVersion);
}

TEST(Options, BadOptionsAndValuesAreNamed) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  // Each message is only a part of the expected text. The rows include values just past a limit,
  // such as 65536 for a 16-bit port, numbers with trailing characters, and the difference between
  // a missing value and an empty one: --http-port alone needs a value, while --http-port= has an
  // empty value that is not a number.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--http-port"}, "option '--http-port' needs a value"},
      {{"--http-port", "65536"}, "option '--http-port': '65536' is not a port number"},
      {{"--http-port", "-1"}, "'-1' is not a port number"},
      {{"--http-port", "80x"}, "'80x' is not a port number"},
      {{"--http-port="}, "'' is not a port number"},
      {{"--discovery-port", "0"}, "option '--discovery-port': '0'"},
      {{"--heap", "100"}, "option '--heap': '100' is not a heap size"},
      {{"--discovery-mask", "255.255.255"}, "option '--discovery-mask': '255.255.255'"},
      {{"--discovery-mask", "1.2.3.256"}, "'1.2.3.256' is not a dotted-decimal address"},
      {{"--request-timeout", "ten"}, "option '--request-timeout': 'ten'"},
      {{"--dhcp-timeout", "1.5"}, "option '--dhcp-timeout': '1.5'"},
      {{"--ifname", "a-name-longer-than-15"}, "option '--ifname'"},
      {{"--nvram", ""}, "option '--nvram': '' is an empty file name"},
      {{"--access-log", ""}, "option '--access-log': '' is an empty file name"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--version=1"}, "option '--version' takes no value"},
      {{"stray"}, "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.result, host::ParseResult::kBadOption) << c.args[0];
    EXPECT_NE(p.errors.find(c.message), std::string::npos) << p.errors;
    // Whatever the mistake, the text also points the user to the help.
    EXPECT_NE(p.errors.find("torva --help"), std::string::npos) << p.errors;
  }
}

// The environment variable and the loaded credentials belong to the whole process, so TearDown
// clears both; otherwise the next test would start with them.
class Settings : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TORVA_CREDENTIALS");
    host::SetDirectoryCredentials(nullptr);
    if (!path_.empty()) unlink(path_.c_str());
  }
  // Creates a credentials file and returns its path. The pointer refers to path_, which also tells
  // TearDown what to delete, so a test can use this once: a second call would invalidate the
  // pointer and leave the first file behind.
  const char* WriteFile(const std::string& text) {
    char name[] = "/tmp/torva-cred-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = name;
    return path_.c_str();
  }
  // Loads the settings; returns what went to standard error.
  std::string Load(const host::Options& options, int expected) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* errors = open_memstream(&text, &size);
    EXPECT_EQ(host::LoadSettings(options, errors), expected);
    std::fclose(errors);
    std::string out(text, size);
    std::free(text);
    return out;
  }
  std::string path_;
};

TEST_F(Settings, CredentialsFromFileWinOverEnvironment) {
  setenv("TORVA_CREDENTIALS", "env:secret", 1);
  host::Options options;
  // With no credentials file named, the environment variable is used.
  EXPECT_EQ(Load(options, 0), "");
  ASSERT_NE(SysSettingDirectoryCredentials(), nullptr);
  EXPECT_STREQ(SysSettingDirectoryCredentials(), "env:secret");

  // The variable is still set, so this shows the file taking precedence. Only the first line
  // counts, without its CR and LF, and a password may itself contain colons.
  options.credentials_file = WriteFile("admin:pa:ss\r\nsecond line\n");
  EXPECT_EQ(Load(options, 0), "");
  EXPECT_STREQ(SysSettingDirectoryCredentials(), "admin:pa:ss");
}

TEST_F(Settings, BadCredentialsAreRefusedWithoutShowingThem) {
  host::Options options;
  options.credentials_file = WriteFile("justapassword\n");
  std::string errors = Load(options, -1);
  EXPECT_NE(errors.find("user:password"), std::string::npos) << errors;
  // The message explains the expected form but must not repeat the secret, which would otherwise
  // end up in logs.
  EXPECT_EQ(errors.find("justapassword"), std::string::npos) << errors;
  EXPECT_EQ(SysSettingDirectoryCredentials(), nullptr);

  options.credentials_file = "/nonexistent/credentials";
  errors = Load(options, -1);
  EXPECT_NE(errors.find("cannot read '/nonexistent/credentials'"), std::string::npos) << errors;

  // Without a file name the settings turn to the environment variable, whose refusal must name the
  // variable but not its content.
  options.credentials_file = nullptr;
  setenv("TORVA_CREDENTIALS", "nocolon", 1);
  errors = Load(options, -1);
  EXPECT_NE(errors.find("TORVA_CREDENTIALS"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("nocolon"), std::string::npos) << errors;
}

TEST_F(Settings, NoCredentialsIsSaidOnce) {
  host::Options options;
  // Missing credentials are no error when loading, and nothing is said yet; the notice comes when
  // they are first asked for.
  EXPECT_EQ(Load(options, 0), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SysSettingDirectoryCredentials(), nullptr);
  EXPECT_EQ(SysSettingDirectoryCredentials(), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  // This check has to come with the next one: if the text were missing, find and rfind would both
  // return npos and compare equal.
  EXPECT_NE(said.find("admits nobody"), std::string::npos) << said;
  // The first and last occurrence are at the same place only if the text appears once.
  EXPECT_EQ(said.find("admits nobody"), said.rfind("admits nobody")) << said;
}

TEST_F(Settings, DiscoveryMaskFollowsTheOption) {
  // Set without calling LoadSettings: the mask is read from the current options at the time of the
  // call.
  host::CurrentOptions().discovery_mask = 0x00FFFFFFu;
  EXPECT_EQ(SysSettingDiscoveryMask(), 0x00FFFFFFu);
  // The options outlive the test, so the default mask is put back.
  host::CurrentOptions().discovery_mask = 0xFFFFFFFFu;
}

}  // namespace
