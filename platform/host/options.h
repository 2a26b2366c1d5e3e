// The program's options: what `build/torva` is started with.
//
// The parser is one table of options (options.cpp); adding an option means
// adding a field here and a row there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace host {

struct Options {
  const char* nvram = "torva.eeprom";          // EEPROM image file
  std::uint16_t http_port = 8080;              // host port of device port 80; 0 picks one
  bool http_port_set = false;                  // given: LAN mode then keeps it too
  std::uint16_t discovery_port = 9806;         // host port of device UDP port 9806
  std::size_t heap = 204800;                   // platform heap size in bytes
  std::uint32_t discovery_mask = 0xFFFFFFFFu;  // sender mask, network order
  const char* credentials_file = nullptr;      // "user:password" file
  std::uint32_t request_timeout_s = 10;        // read deadline per connection; 0 none
  const char* ifname = nullptr;                // LAN mode: the Linux interface
  std::uint32_t dhcp_timeout_ms = 0;           // replaces the caller's DHCP wait when set
  bool dhcp_timeout_set = false;
  const char* access_log = nullptr;  // one line per connection; "-" standard error
  std::uint32_t idle_grace_ms = 1500;  // a silent connection may be reclaimed after; 0 never
};

// The host port of device port 80 in LAN mode unless --http-port says
// otherwise: the program owns the interface, so the device's own port is free.
inline constexpr std::uint16_t kLanHttpPort = 80;

// The options in force. Defaults until the program's start replaces them;
// tests may change fields directly.
Options& CurrentOptions();

enum class ParseResult {
  kRun,        // options parsed, start the firmware
  kHelp,       // --help was given
  kVersion,    // --version was given
  kBadOption,  // a message naming the problem went to `errors`
};

// Parses argv[1..] into `options` (fields not given keep their values).
// Accepts "--name value" and "--name=value". With --ifname and no
// --http-port the HTTP port becomes kLanHttpPort.
ParseResult ParseOptions(int argc, char* const* argv, Options& options, std::FILE* errors);

// The option list, as --help shows it.
void PrintUsage(std::FILE* out);
// The program's name and version, and the OS's, as --version shows them.
void PrintVersion(std::FILE* out);

}  // namespace host
