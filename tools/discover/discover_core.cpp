/*
 * Turns typed addresses into bytes, builds and reads the discovery telegrams, and prints devices
 * as a table or as JSON, with no socket and no shared state. ParseAnnouncement yields a Device,
 * Applied lays the user's Changes over it, BuildSetRequest writes the result out as a request, and
 * Shows later checks a fresh Device against the same Changes. Addresses stay in network byte order
 * from end to end and are copied without swaps, while the transaction id is little-endian in the
 * telegram. The parsers return nothing for bad input, so a caller must test the result before
 * using it.
 */
#include "discover_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/telegram.h"

namespace discover {
namespace {

// Gives -1 for anything but a hex digit; both cases are accepted, so 'b' and 'B' give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The vector must already be long enough for offset + length, since memcpy does not grow it.
void Put(std::vector<std::uint8_t>& out, std::size_t offset, const std::uint8_t* data,
         std::size_t length) {
  std::memcpy(out.data() + offset, data, length);
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string FixedText(const Ipv4& fixed) {
  return fixed == Ipv4{} ? std::string("DHCP") : FormatIpv4(fixed);
}

// The name as JSON string contents; control and non-ASCII bytes escaped.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Printable for a terminal: anything outside printable ASCII shows as '?'.
std::string Printable(std::string_view text) {
  // Replaces byte for byte, so an escape byte (0x1B) in a device's name reaches the terminal as
  // '?'.
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

}  // namespace

std::optional<Mac> ParseMac(std::string_view text) {
  // Six pairs of hex digits with one separator kind throughout.
  if (text.size() != 17) return std::nullopt;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return std::nullopt;
  Mac mac{};
  // Pair i starts at 3 * i, so the last one uses characters 15 and 16 and has no separator after
  // it; hence the i < 5 test.
  for (std::size_t i = 0; i < 6; ++i) {
    const int high = HexDigit(text[i * 3]);
    const int low = HexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i < 5 && text[i * 3 + 2] != separator) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return mac;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  Ipv4 address{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops after a fourth digit: enough to see that the part is too long, while value
    // stays at 9999 or less and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    // No empty parts, no values above 255, no leading zeros (read as octal
    // by some tools, so ambiguous).
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // Looks back at the first digit of this part; a single 0 is exempt.
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;
    address[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string FormatMac(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return text;
}

std::string FormatIpv4(const Ipv4& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2],
                address[3]);
  return text;
}

std::vector<std::uint8_t> BuildQuery() {
  std::vector<std::uint8_t> query(telegram::kAnnouncementLength, 0);
  query[telegram::kKind] = static_cast<std::uint8_t>(telegram::Kind::kQuery);
  query[telegram::kVersion] = telegram::kVersionCurrent;
  return query;
}

std::optional<Device> ParseAnnouncement(const std::uint8_t* data, std::size_t length,
                                        const Ipv4& source) {
  // The length is tested first because the kind byte is read from the same buffer. Longer
  // datagrams pass, and their extra bytes are ignored.
  if (length < telegram::kAnnouncementLength ||
      data[telegram::kKind] != static_cast<std::uint8_t>(telegram::Kind::kAnnouncement))
    return std::nullopt;
  Device device;
  device.transaction_id = telegram::LoadLe32(data + telegram::kTransactionId);
  std::memcpy(device.mac.data(), data + telegram::kMacAddress, telegram::kMacLength);
  std::memcpy(device.ip.data(), data + telegram::kIpAddress, 4);
  std::memcpy(device.mask.data(), data + telegram::kNetmask, 4);
  std::memcpy(device.gateway.data(), data + telegram::kGateway, 4);
  std::memcpy(device.fixed.data(), data + telegram::kStaticAddress, 4);
  const char* name = reinterpret_cast<const char*>(data + telegram::kHostName);
  // A name that fills its field has no NUL, so the scan is bounded by the field's length.
  device.name.assign(name, strnlen(name, telegram::kAnnouncedNameLength));
  device.source = source;
  return device;
}

// The transaction id, MAC and source carry over because Changes has no fields for them. The name
// is not cut here.
Device Applied(const Device& device, const Changes& changes) {
  Device result = device;
  if (changes.ip) result.ip = *changes.ip;
  if (changes.mask) result.mask = *changes.mask;
  if (changes.gateway) result.gateway = *changes.gateway;
  if (changes.fixed) result.fixed = *changes.fixed;
  if (changes.name) result.name = *changes.name;
  return result;
}

std::vector<std::uint8_t> BuildSetRequest(const Device& device, const Changes& changes) {
  const Device wanted = Applied(device, changes);
  std::vector<std::uint8_t> request(telegram::kSetRequestLength, 0);
  // The id comes from the announcement; main.cpp takes a new id afterwards as the sign that the
  // request was applied.
  telegram::StoreLe32(request.data() + telegram::kTransactionId, device.transaction_id);
  request[telegram::kKind] = static_cast<std::uint8_t>(telegram::Kind::kSetConfig);
  request[telegram::kVersion] = telegram::kVersionCurrent;
  Put(request, telegram::kMacAddress, wanted.mac.data(), telegram::kMacLength);
  Put(request, telegram::kIpAddress, wanted.ip.data(), 4);
  Put(request, telegram::kNetmask, wanted.mask.data(), 4);
  Put(request, telegram::kGateway, wanted.gateway.data(), 4);
  Put(request, telegram::kStaticAddress, wanted.fixed.data(), 4);
  // Keeps the copy inside the name field. The request starts as zeros, so a shorter name is
  // padded; one of 16 bytes has no NUL.
  const std::size_t name_length = std::min(wanted.name.size(), telegram::kFullNameLength);
  Put(request, telegram::kHostName, reinterpret_cast<const std::uint8_t*>(wanted.name.data()),
      name_length);
  return request;
}

bool Shows(const Device& device, const Changes& changes) {
  const Device wanted = Applied(device, changes);
  if (changes.ip && device.ip != wanted.ip) return false;
  if (changes.mask && device.mask != wanted.mask) return false;
  if (changes.gateway && device.gateway != wanted.gateway) return false;
  if (changes.fixed && device.fixed != wanted.fixed) return false;
  // A requested "sixteen-bytes-ok" is expected back as "sixteen-".
  if (changes.name &&
      device.name != changes.name->substr(0, telegram::kAnnouncedNameLength))
    return false;
  return true;
}

std::string FormatTable(const std::vector<Device>& devices) {
  // 17 characters of MAC and 15 of address, with a gap of 2 after them. The name comes last, so it
  // needs no width.
  constexpr std::size_t kMacWidth = 19, kIpWidth = 17;
  std::string out = Padded("MAC", kMacWidth) + Padded("IP address", kIpWidth) +
                    Padded("Mask", kIpWidth) + Padded("Gateway", kIpWidth) +
                    Padded("Fixed address", kIpWidth) + "Host name\n";
  for (const Device& d : devices) {
    out += Padded(FormatMac(d.mac), kMacWidth) + Padded(FormatIpv4(d.ip), kIpWidth) +
           Padded(FormatIpv4(d.mask), kIpWidth) + Padded(FormatIpv4(d.gateway), kIpWidth) +
           Padded(FixedText(d.fixed), kIpWidth) + Printable(d.name) + "\n";
  }
  return out;
}

std::string FormatJson(const std::vector<Device>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    // Writing the separator before each object avoids a trailing comma.
    out += i == 0 ? "\n" : ",\n";
    out += "  {\"mac\": \"" + FormatMac(d.mac) + "\", \"ip\": \"" + FormatIpv4(d.ip) +
           "\", \"mask\": \"" + FormatIpv4(d.mask) + "\", \"gateway\": \"" +
           FormatIpv4(d.gateway) + "\", \"fixed_address\": " +
           (d.fixed == Ipv4{} ? std::string("null") : "\"" + FormatIpv4(d.fixed) + "\"") +
           ", \"dhcp\": " + (d.fixed == Ipv4{} ? "true" : "false") + ", \"host_name\": \"" +
           JsonEscaped(d.name) + "\"}";
  }
  out += devices.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace discover
