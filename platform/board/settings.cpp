// The installation's settings, from the command line qemu passes through
// semihosting (scripts/board builds it): the EEPROM image's path, the
// credentials file's path and the discovery sender mask. The credentials
// themselves are read from their host file at boot, so they are neither in
// the image nor on any command line, and never printed.
//
// Arguments are separated by spaces; within one, a byte outside
// [A-Za-z0-9._/:+-] is written %XX (scripts/board does so).
#include "torva/settings.h"

#include <cstring>

#include "board.h"
#include "board_internal.h"
#include "torva/netif.h"

namespace {

constexpr std::size_t kCommandLineMax = 1024;
constexpr std::size_t kCredentialsMax = 255;
constexpr int kExitUsage = 2;
constexpr std::uint32_t kHeapMin = 16384;  // build/torva's floor

char command_line[kCommandLineMax];
const char* nvram_path = nullptr;
char credentials[kCredentialsMax + 1];
bool have_credentials = false;
std::uint32_t discovery_mask = 0xFFFFFFFFu;

board::PortSettings port_settings;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the %XX escapes of one argument in place.
void Decode(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    const int high = in[0] == '%' ? HexValue(in[1]) : -1;
    const int low = high >= 0 ? HexValue(in[2]) : -1;
    if (low >= 0) {
      *out++ = static_cast<char>(high * 16 + low);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

[[noreturn]] void Refuse(const char* option, const char* why) {
  board::semihost::Error("torva: option '");
  board::semihost::Error(option);
  board::semihost::Error("': ");
  board::semihost::Error(why);
  board::semihost::Error("\n");
  board::semihost::Exit(kExitUsage);
}

// A whole number of scripts/board's (which checked the digits); false when
// it does not fit 32 bits.
bool WholeNumber(const char* text, std::uint32_t& value) {
  value = 0;
  if (*text == '\0') return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const auto digit = static_cast<std::uint32_t>(*text - '0');
    if (value > (0xFFFFFFFFu - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return *text == '\0';
}

// The last one given counts.
void TakeNumber(const char* option, const char* value, board::PortSetting& setting) {
  if (!WholeNumber(value, setting.value)) Refuse(option, "not a whole number");
  setting.given = true;
}

void ReadCredentials(const char* path) {
  const int handle = board::semihost::Open(path, 1 /* "rb" */);
  if (handle < 0) Refuse("--credentials-file", "cannot read the file");
  char text[kCredentialsMax + 2];
  const long length = board::semihost::Length(handle);
  const std::size_t want = length < 0 ? 0
                           : static_cast<std::size_t>(length) < sizeof text
                               ? static_cast<std::size_t>(length)
                               : sizeof text;
  const int missed = board::semihost::Read(handle, text, want);
  board::semihost::Close(handle);
  const std::size_t got = missed < 0 ? 0 : want - static_cast<std::size_t>(missed);
  std::size_t line = 0;
  while (line < got && text[line] != '\n' && text[line] != '\r') ++line;
  const bool ok = line <= kCredentialsMax && std::memchr(text, ':', line) != nullptr;
  if (ok) {
    std::memcpy(credentials, text, line);
    credentials[line] = '\0';
    have_credentials = true;
  }
  std::memset(text, 0, sizeof text);
  if (!ok) Refuse("--credentials-file", "the file must hold one line user:password");
}

}  // namespace

namespace board {

void LoadSettings() {
  nvram_path = nullptr;
  have_credentials = false;
  discovery_mask = 0xFFFFFFFFu;
  port_settings = PortSettings{};
  if (!semihost::CommandLine(command_line, sizeof command_line)) return;
  char* words[32];
  std::size_t count = 0;
  for (char* at = command_line; *at != '\0' && count < 32;) {
    while (*at == ' ') *at++ = '\0';
    if (*at == '\0') break;
    words[count++] = at;
    while (*at != '\0' && *at != ' ') ++at;
  }
  // words[0] is the image's name.
  for (std::size_t i = 1; i < count; ++i) {
    const char* option = words[i];
    if (i + 1 >= count) Refuse(option, "needs a value");
    char* value = words[++i];
    Decode(value);
    if (std::strcmp(option, "--nvram") == 0) {
      nvram_path = value;
    } else if (std::strcmp(option, "--credentials-file") == 0) {
      ReadCredentials(value);
    } else if (std::strcmp(option, "--discovery-mask") == 0) {
      discovery_mask = SysInetAddr(value);
      if (discovery_mask == 0xFFFFFFFFu && std::strcmp(value, "255.255.255.255") != 0)
        Refuse(option, "not an address A.B.C.D");
    } else if (std::strcmp(option, "--request-timeout") == 0) {
      TakeNumber(option, value, port_settings.request_timeout_s);
    } else if (std::strcmp(option, "--idle-grace") == 0) {
      TakeNumber(option, value, port_settings.idle_grace_ms);
    } else if (std::strcmp(option, "--dhcp-timeout") == 0) {
      TakeNumber(option, value, port_settings.dhcp_timeout_ms);
    } else if (std::strcmp(option, "--heap") == 0) {
      TakeNumber(option, value, port_settings.heap_bytes);
      if (port_settings.heap_bytes.value < kHeapMin)
        Refuse(option, "not a heap size in bytes (16384 up to the RAM's)");
    } else {
      Refuse(option, "unknown option");
    }
  }
}

const char* NvramPath() { return nvram_path; }

const PortSettings& Settings() { return port_settings; }

}  // namespace board

const char* SysSettingDirectoryCredentials() {
  if (have_credentials) return credentials;
  static bool said_none = false;
  if (!said_none) {
    said_none = true;
    board::semihost::Error(
        "torva: no directory credentials (TORVA_CREDENTIALS or --credentials-file): the "
        "protected directory admits nobody\n");
  }
  return nullptr;
}

std::uint32_t SysSettingDiscoveryMask() { return discovery_mask; }
