// Option parsing: one table row per option, each with its own value check.
#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "torva/kernel.h"
#include "torva/version.h"

namespace host {

// The object is built on the first call and lives until the program ends. Each caller gets the
// same one by reference, so a changed field shows at the next read; SysSettingDiscoveryMask(), for
// instance, reads the mask afresh on each call.
Options& CurrentOptions() {
  static Options options;
  return options;
}

namespace {

// Null when the value was taken, else what is wrong with it (the parser adds
// the option's name and the value).
using Apply = const char* (*)(Options& options, const char* value);

// A null value_name marks a flag, which ParseOptions() answers itself without calling apply, so
// apply may be null there. A row with a value_name must have an apply.
struct OptionSpec {
  const char* name;        // without the leading "--"
  const char* value_name;  // null for a flag
  const char* help;
  Apply apply;
};

// A whole decimal number in [min, max]; no sign, no blanks, no suffix.
bool ParseNumber(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
  const std::string_view view(text);
  if (view.empty()) return false;
  std::uint64_t value = 0;
  // from_chars takes no leading blank or '+', and an unsigned target rules out '-'. It stops at
  // the first character that is no digit, so "80x" parses as 80 but leaves end short of the view's
  // end and is refused. A number too big for 64 bits comes back as an error.
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return false;
  if (value < min || value > max) return false;
  // Written only on success, which is why the callers may pass an uninitialised variable and read
  // it only after a true result.
  out = value;
  return true;
}

const char* ApplyNvram(Options& options, const char* value) {
  if (*value == '\0') return "an empty file name";
  // Only the pointer is kept, so the string must outlive the options; argv strings do.
  options.nvram = value;
  return nullptr;
}

const char* ApplyHttpPort(Options& options, const char* value) {
  std::uint64_t port;
  if (!ParseNumber(value, 0, 65535, port)) return "not a port number (0 to 65535)";
  options.http_port = static_cast<std::uint16_t>(port);
  // Records that a port was given, since the value alone cannot tell: an explicit 8080 equals the
  // default, yet must survive --ifname.
  options.http_port_set = true;
  return nullptr;
}

const char* ApplyDiscoveryPort(Options& options, const char* value) {
  std::uint64_t port;
  if (!ParseNumber(value, 1, 65535, port)) return "not a port number (1 to 65535)";
  options.discovery_port = static_cast<std::uint16_t>(port);
  return nullptr;
}

// The message in ApplyHeap() spells these bounds out in decimal (16384 and 268435456), so a change
// here needs one there.
constexpr std::uint64_t kHeapMin = 16 * 1024;
constexpr std::uint64_t kHeapMax = 256 * 1024 * 1024;

const char* ApplyHeap(Options& options, const char* value) {
  std::uint64_t bytes;
  if (!ParseNumber(value, kHeapMin, kHeapMax, bytes))
    return "not a heap size in bytes (16384 to 268435456)";
  options.heap = static_cast<std::size_t>(bytes);
  return nullptr;
}

const char* ApplyDiscoveryMask(Options& options, const char* value) {
  in_addr mask{};
  if (inet_pton(AF_INET, value, &mask) != 1) return "not a dotted-decimal address A.B.C.D";
  // inet_pton already stores network order, which is what the field holds, so no byte swap belongs
  // here.
  options.discovery_mask = mask.s_addr;
  return nullptr;
}

const char* ApplyCredentialsFile(Options& options, const char* value) {
  if (*value == '\0') return "an empty file name";
  options.credentials_file = value;
  return nullptr;
}

const char* ApplyRequestTimeout(Options& options, const char* value) {
  std::uint64_t seconds;
  if (!ParseNumber(value, 0, 86400, seconds)) return "not a number of seconds (0 to 86400)";
  options.request_timeout_s = static_cast<std::uint32_t>(seconds);
  return nullptr;
}

const char* ApplyIfname(Options& options, const char* value) {
  // Linux interface names are 1 to 15 characters.
  const std::size_t length = std::strlen(value);
  if (length == 0 || length > 15) return "not an interface name (1 to 15 characters)";
  options.ifname = value;
  return nullptr;
}

const char* ApplyDhcpTimeout(Options& options, const char* value) {
  std::uint64_t ms;
  // The upper bound is 24 hours; 86400000 fits in 32 bits, so the cast below loses nothing.
  if (!ParseNumber(value, 0, 86400000, ms)) return "not a number of milliseconds";
  options.dhcp_timeout_ms = static_cast<std::uint32_t>(ms);
  // Needed because 0 is both the field's default and a wait that may be asked for.
  options.dhcp_timeout_set = true;
  return nullptr;
}

const char* ApplyAccessLog(Options& options, const char* value) {
  if (*value == '\0') return "an empty file name";
  options.access_log = value;
  return nullptr;
}

const char* ApplyIdleGrace(Options& options, const char* value) {
  std::uint64_t ms;
  if (!ParseNumber(value, 0, 3600000, ms)) return "not a number of milliseconds (0 to 3600000)";
  options.idle_grace_ms = static_cast<std::uint32_t>(ms);
  return nullptr;
}

constexpr OptionSpec kOptions[] = {
    {"nvram", "FILE", "EEPROM image (default torva.eeprom; created blank when missing)",
     ApplyNvram},
    {"http-port", "N",
     "host port serving the device's HTTP port 80 (default 8080, with --ifname 80; 0 picks one)",
     ApplyHttpPort},
    {"discovery-port", "N", "host port of the device's UDP discovery port 9806 (default 9806)",
     ApplyDiscoveryPort},
    {"heap", "BYTES", "size of the platform heap (default 204800)", ApplyHeap},
    {"discovery-mask", "A.B.C.D",
     "discovery senders admitted: those with no address bit outside the mask\n"
     "                               (address AND mask = address; default 255.255.255.255: every\n"
     "                               sender; 127.0.0.255 admits 127.0.0.1, 127.0.0.0 does not)",
     ApplyDiscoveryMask},
    {"credentials-file", "FILE",
     "file holding user:password for the protected directory (or set TORVA_CREDENTIALS)",
     ApplyCredentialsFile},
    {"request-timeout", "SECONDS",
     "time a connection has to send its request (default 10; 0 waits for ever)",
     ApplyRequestTimeout},
    {"ifname", "IF", "LAN mode: the device's Ethernet interface is the Linux interface IF",
     ApplyIfname},
    {"dhcp-timeout", "MS", "DHCP wait in milliseconds (default 60000)", ApplyDhcpTimeout},
    {"access-log", "FILE",
     "append one line per connection to FILE ('-': standard error); off by default",
     ApplyAccessLog},
    {"idle-grace", "MS",
     "all threads busy: a newcomer takes a connection silent for MS (default 1500; 0 never)",
     ApplyIdleGrace},
    {"help", nullptr, "show this list", nullptr},
    {"version", nullptr, "show the project's version and the operating system's", nullptr},
};

// Matches whole names only, so an abbreviation such as "http" finds nothing. The pointer refers to
// the static table and stays valid.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

ParseResult Fail(std::FILE* errors) {
  std::fputs("Try 'torva --help'.\n", errors);
  return ParseResult::kBadOption;
}

}  // namespace

// Works from left to right and stops at the first problem or flag. Values applied before that stay
// in `options`, and a repeated option overwrites the earlier one.
ParseResult ParseOptions(int argc, char* const* argv, Options& options, std::FILE* errors) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-h") return ParseResult::kHelp;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      std::fprintf(errors, "torva: unexpected argument '%s'\n", argv[i]);
      return Fail(errors);
    }
    std::string_view name = arg.substr(2);
    const char* value = nullptr;
    // Splits at the first '=', so a value may itself contain one. For "--heap=65536", equals is 4
    // and value points at argv[i] + 7, "65536". With "--heap=" the value is an empty string, not
    // null, so the next argument is not consumed.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = argv[i] + 2 + equals + 1;
      name = name.substr(0, equals);
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      // The name may end at an '=' inside the argument rather than at a terminator, hence the
      // explicit length.
      std::fprintf(errors, "torva: unknown option '--%.*s'\n", static_cast<int>(name.size()),
                   name.data());
      return Fail(errors);
    }
    if (spec->value_name == nullptr) {
      if (value != nullptr) {
        std::fprintf(errors, "torva: option '--%s' takes no value\n", spec->name);
        return Fail(errors);
      }
      // Any flag other than "version" yields kHelp, so a new flag row needs its own case here.
      return name == "version" ? ParseResult::kVersion : ParseResult::kHelp;
    }
    if (value == nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(errors, "torva: option '--%s' needs a value (--%s %s)\n", spec->name,
                     spec->name, spec->value_name);
        return Fail(errors);
      }
      // Takes the next argument whatever it looks like: "--nvram --help" names a file "--help".
      // Advancing i keeps the loop from reading the value as an option.
      value = argv[++i];
    }
    if (const char* problem = spec->apply(options, value); problem != nullptr) {
      std::fprintf(errors, "torva: option '--%s': '%s' is %s\n", spec->name, value, problem);
      return Fail(errors);
    }
  }
  // Done after the loop so that the order of --ifname and --http-port does not matter.
  if (options.ifname != nullptr && !options.http_port_set) options.http_port = kLanHttpPort;
  return ParseResult::kRun;
}

void PrintUsage(std::FILE* out) {
  std::fputs("Usage: torva [OPTION]...\nRuns the TORVA firmware as a Linux program.\n\n", out);
  for (const OptionSpec& spec : kOptions) {
    // The longest entry now, "--request-timeout SECONDS", has 25 characters. Beyond 28 the help
    // column shifts, and beyond 39 snprintf cuts the text.
    char left[40];
    if (spec.value_name != nullptr)
      std::snprintf(left, sizeof left, "--%s %s", spec.name, spec.value_name);
    else
      std::snprintf(left, sizeof left, "--%s", spec.name);
    std::fprintf(out, "  %-28s %s\n", left, spec.help);
  }
  std::fputs(
      "\nStandard output is the device's serial console; the port's own messages go to\n"
      "standard error. Exit status 2: a bad option; 1: a port or the EEPROM image\n"
      "could not be taken.\n",
      out);
}

// The project's own version, then the OS's, which the Server head, the
// console's banner and sys_version show.
void PrintVersion(std::FILE* out) {
  std::fprintf(out, "torva %s (TorvaOS %s)\n", torva::kVersion, SysVersionString());
}

}  // namespace host
