// torva-discover: the parts that need no network, so they can be tested
// alone: parsing what the user typed, building and reading telegrams, and
// printing what was found.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace discover {

using Mac = std::array<std::uint8_t, 6>;
// An IPv4 address as its four bytes in network order (a.b.c.d = a, b, c, d).
using Ipv4 = std::array<std::uint8_t, 4>;

// What an announcement says about one device.
struct Device {
  std::uint32_t transaction_id = 0;
  Mac mac{};
  Ipv4 ip{}, mask{}, gateway{}, fixed{};
  std::string name;   // at most the 8 announced bytes, up to the first NUL
  Ipv4 source{};      // where the announcement came from
};

// Only the fields the user gave; the rest keeps the device's values.
struct Changes {
  std::optional<Ipv4> ip, mask, gateway, fixed;  // fixed 0.0.0.0 = DHCP
  std::optional<std::string> name;
};

// "02:00:00:30:00:35" (or with '-'); nothing for anything else.
std::optional<Mac> ParseMac(std::string_view text);
// Strict dotted decimal, four parts 0..255.
std::optional<Ipv4> ParseIpv4(std::string_view text);

std::string FormatMac(const Mac& mac);
std::string FormatIpv4(const Ipv4& address);

// The 36-byte query.
std::vector<std::uint8_t> BuildQuery();
// An announcement (kind 1, at least 36 bytes); nothing for anything else.
std::optional<Device> ParseAnnouncement(const std::uint8_t* data, std::size_t length,
                                        const Ipv4& source);
// A 44-byte set request for `device` with `changes` applied. The host name
// is sent as the given one, or else as the announced one (of which only 8
// bytes are known). Names longer than 16 bytes must be refused before.
std::vector<std::uint8_t> BuildSetRequest(const Device& device, const Changes& changes);
// `device` as the set request would leave it.
Device Applied(const Device& device, const Changes& changes);
// True when the announced settings show every change (names compared over
// the 8 announced bytes).
bool Shows(const Device& device, const Changes& changes);

std::string FormatTable(const std::vector<Device>& devices);
std::string FormatJson(const std::vector<Device>& devices);

}  // namespace discover
