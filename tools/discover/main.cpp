// torva-discover: finds TORVA devices on the local network and stores new
// network settings in one of them.
//
//   torva-discover scan [--timeout S] [--interface IF] [--address A] [--json]
//   torva-discover set MAC [--ip A] [--mask M] [--gateway G] [--static A | --dhcp]
//                      [--name N] [--interface IF] [--address A]
//   torva-discover --help | --version
//
// Exit status: 0 done; 1 no device answered (a scan that found none, too) or
// the device did not take the settings; 2 bad usage, and then nothing is sent.
//
// Replies always come to the discovery port, whatever port a query left
// from, so the tool listens there. A board under qemu's user network is
// reached through the port qemu forwards on 127.0.0.1, and qemu hands its
// replies to 127.0.0.1:9806 whatever port that is: with --host and another
// --port the tool listens there too.
// A device pauses 100 ms after every datagram and drops what its small
// queue cannot hold: queries are repeated until the time is up.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discover_core.h"
#include "net/telegram.h"
#include "torva/version.h"

namespace {

using namespace discover;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// With the default 3 s this gives about eight queries, so a lost one or a full device queue costs
// little.
constexpr milliseconds kQueryInterval{400};
// Lets the device finish its pause so the set request finds an empty queue.
constexpr milliseconds kSettleBeforeSet{250};

const char kUsage[] =
    "usage:\n"
    "  torva-discover scan [--timeout S] [--interface IF] [--address A] [--json]\n"
    "  torva-discover set MAC [--ip A] [--mask M] [--gateway G] [--static A | --dhcp]\n"
    "                     [--name N] [--interface IF] [--address A] [--timeout S]\n"
    "  torva-discover --help | --version\n"
    "common options:\n"
    "  --host          talk to a firmware in host mode (127.255.255.255) or a board under\n"
    "                  qemu (scripts/board run) on this machine\n"
    "  --port N        discovery port (default 9806)\n"
    "  --count N       scan: stop as soon as N devices have answered\n"
    "  --verbose       report queries and timing on standard error\n"
    "set changes only the fields given, at least one. Exit status: 0 done, 1 no device\n"
    "answered (a scan that found none too) or the settings were not taken, 2 bad usage.\n";

struct Options {
  // After parsing this is scan, set, help or version.
  std::string command;
  // Filled in whenever the command is set, so Set and FindDevice may dereference it.
  std::optional<Mac> target;
  double timeout_s = 3.0;
  std::string interface;
  std::optional<Ipv4> address;  // where queries go; none = limited broadcast
  bool host_mode = false;
  bool json = false;
  bool verbose = false;
  std::uint16_t port = telegram::kPort;
  // 0 = no limit: the scan then runs for its whole time.
  std::size_t count = 0;
  Changes changes;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "torva-discover: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::optional<long> ParseNumber(std::string_view text, long low, long high) {
  // Nine digits stay below 2147483647, the smallest maximum a long can have, so the sum cannot
  // overflow. A sign is refused like other non-digits.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Fills `options` from the command line; a non-zero result is the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
  if (argc < 2) return UsageError("no command given");
  // Asked for anywhere, help and the version win over everything else.
  for (int k = 1; k < argc; ++k) {
    const std::string_view word = argv[k];
    if (word == "--help" || word == "-h" || word == "--version") {
      // Returning here skips the checks below, so "set --help" works without a MAC address; main
      // then acts on the command word.
      options.command = word == "--version" ? "version" : "help";
      return 0;
    }
  }
  options.command = argv[1];
  if (options.command.starts_with("-")) return UsageError("no command given (scan or set)");
  if (options.command != "scan" && options.command != "set")
    return UsageError("unknown command \"" + options.command + "\"");
  int i = 2;
  if (options.command == "set") {
    if (argc < 3) return UsageError("set needs the device's MAC address");
    options.target = ParseMac(argv[2]);
    if (!options.target)
      return UsageError(std::string("malformed MAC address \"") + argv[2] +
                        "\" (expected six hex pairs like 02:00:00:30:00:35)");
    i = 3;
  }
  // Kept apart from changes.fixed until the loop ends, so that --static together with --dhcp is
  // noticed in either order.
  bool dhcp = false;
  for (; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Worked out before value() moves i: an option that takes a value must check this first, or
    // value() would read past the last word.
    const bool has_value = i + 1 < argc;
    // Moves i onto the value, so the loop's own ++i goes on to the next option.
    auto value = [&]() -> std::string_view { return argv[++i]; };
    // Returns 0 or the exit status, which the option chain passes on through status. After 0, out
    // holds an address.
    auto address = [&](std::optional<Ipv4>& out) -> int {
      if (!has_value) return UsageError(std::string(option) + " needs an address");
      const std::string_view text = value();
      out = ParseIpv4(text);
      if (!out)
        return UsageError("malformed address \"" + std::string(text) + "\" for " +
                          std::string(option));
      return 0;
    };
    const bool set_only = option == "--ip" || option == "--mask" || option == "--gateway" ||
                          option == "--static" || option == "--dhcp" || option == "--name";
    if (set_only && options.command != "set")
      return UsageError(std::string(option) + " belongs to the set command");
    int status = 0;
    if (option == "--json") {
      options.json = true;
    } else if (option == "--verbose") {
      options.verbose = true;
    } else if (option == "--host") {
      options.host_mode = true;
    } else if (option == "--address") {
      status = address(options.address);
    } else if (option == "--ip") {
      status = address(options.changes.ip);
    } else if (option == "--mask") {
      status = address(options.changes.mask);
    } else if (option == "--gateway") {
      status = address(options.changes.gateway);
    } else if (option == "--static") {
      status = address(options.changes.fixed);
    } else if (option == "--dhcp") {
      dhcp = true;
    } else if (option == "--name") {
      if (!has_value) return UsageError("--name needs a host name");
      // An empty name is accepted: the optional is then set, so it counts as a change.
      options.changes.name = std::string(value());
      // Refused here because BuildSetRequest would cut the name without a word.
      if (options.changes.name->size() > telegram::kFullNameLength)
        return UsageError("host name \"" + *options.changes.name + "\" is longer than 16 bytes");
    } else if (option == "--interface") {
      if (!has_value) return UsageError("--interface needs an interface name");
      options.interface = value();
      // IFNAMSIZ counts the terminating NUL, so a name may have one character less.
      if (options.interface.empty() || options.interface.size() >= IFNAMSIZ)
        return UsageError("bad interface name \"" + options.interface + "\"");
    } else if (option == "--timeout") {
      if (!has_value) return UsageError("--timeout needs a number of seconds");
      const std::string text(value());
      char* end = nullptr;
      options.timeout_s = std::strtod(text.c_str(), &end);
      // Refuses text without a number or with something after it. The form !(x > 0) also catches
      // NaN, for which x <= 0 would be false; the upper limit catches infinity.
      if (end == text.c_str() || *end != '\0' || !(options.timeout_s > 0) ||
          options.timeout_s > 3600)
        return UsageError("bad timeout \"" + text + "\" (seconds, more than 0)");
    } else if (option == "--port") {
      if (!has_value) return UsageError("--port needs a number");
      const auto port = ParseNumber(value(), 1, 65535);
      // The call above has moved i, so argv[i] is the bad value itself.
      if (!port) return UsageError("bad port \"" + std::string(argv[i]) + "\"");
      options.port = static_cast<std::uint16_t>(*port);
    } else if (option == "--count") {
      if (!has_value) return UsageError("--count needs a number");
      const auto count = ParseNumber(value(), 1, 100000);
      if (!count) return UsageError("bad count \"" + std::string(argv[i]) + "\"");
      options.count = static_cast<std::size_t>(*count);
    } else {
      return UsageError("unknown option \"" + std::string(option) + "\"");
    }
    if (status != 0) return status;
  }
  if (dhcp && options.changes.fixed)
    return UsageError("--static and --dhcp exclude each other");
  // Done before the next check, so that --dhcp alone counts as a change.
  if (dhcp) options.changes.fixed = Ipv4{};
  const Changes& changes = options.changes;
  if (options.command == "set" && !changes.ip && !changes.mask && !changes.gateway &&
      !changes.fixed && !changes.name)
    return UsageError(
        "set has nothing to change (give --ip, --mask, --gateway, --static, --dhcp or --name)");
  if (options.host_mode && options.address)
    return UsageError("--host and --address exclude each other");
  return 0;
}

// Both types hold the bytes in network order in memory, so they are copied without a swap.
in_addr_t ToInAddr(const Ipv4& address) {
  in_addr_t value;
  std::memcpy(&value, address.data(), sizeof value);
  return value;
}

Ipv4 FromInAddr(in_addr_t value) {
  Ipv4 address;
  std::memcpy(address.data(), &value, sizeof value);
  return address;
}

bool IsLoopback(const Ipv4& address) { return address[0] == 127; }

class Discovery {
 public:
  explicit Discovery(const Options& options) : options_(options) {}
  ~Discovery() {
    if (listener_ >= 0) close(listener_);
    if (sender_ >= 0) close(sender_);
    if (relay_ >= 0) close(relay_);
  }

  // Opens the sockets; false after saying why.
  bool Open() {
    listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || sender_ < 0) return Fail("cannot open a UDP socket");
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sender_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (!options_.interface.empty()) {
      interface_index_ = if_nametoindex(options_.interface.c_str());
      if (interface_index_ == 0)
        return Fail("no network interface \"" + options_.interface + "\"");
      BindToDevice(listener_);
      BindToDevice(sender_);
    }
    if (!BindListener()) return false;
    if (options_.host_mode && options_.port != telegram::kPort) OpenRelay();
    return true;
  }

  // Queries until `done` says so or the time is up; every announcement goes
  // to `seen`.
  template <typename Seen, typename Done>
  void Query(milliseconds budget, Seen seen, Done done) {
    const auto deadline = Clock::now() + budget;
    auto next_query = Clock::now();
    const std::vector<std::uint8_t> query = BuildQuery();
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (now >= next_query) {
        SendQueryDatagram(query);
        // Counted from now, not from the previous due time, so a late round is not followed by a
        // burst.
        next_query = now + kQueryInterval;
      }
      // Wakes for the next query or the deadline, whichever is nearer: at 2800 ms of 3000 the wait
      // is 200 ms, not 400.
      const auto until = std::min(deadline, next_query);
      const int wait_ms = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
      // The moment may have passed since now was taken, and poll would take a negative number as a
      // wait without limit.
      Receive(std::max(wait_ms, 0), seen);
    }
  }

  // One datagram to `device`, as it announced itself.
  bool SendTo(const std::vector<std::uint8_t>& datagram, const Device& device) {
    const Ipv4& source = device.source;
    // Behind qemu: only the forwarded port reaches it.
    if (options_.host_mode && std::find(behind_qemu_.begin(), behind_qemu_.end(), device.mac) !=
                                  behind_qemu_.end())
      return SendDatagram(datagram, htonl(INADDR_LOOPBACK), 0);
    // On the device's own subnet its address is best: the others never see
    // it. A device outside our subnets (say at its fallback address) cannot
    // be reached that way, and in host mode neither: it is reached as
    // queries reach it.
    if (!options_.host_mode && !options_.address && !IsLoopback(source) && OnOurSubnet(source))
      return SendDatagram(datagram, ToInAddr(source), 0);
    return SendQueryDatagram(datagram);
  }

  unsigned queries_sent() const { return queries_sent_; }

  // Says why a board under qemu could not have answered, when that is so.
  void NoteWhyNoBoardCouldAnswer() const {
    if (relay_busy_)
      std::fprintf(stderr,
                   "torva-discover: note: 127.0.0.1:%u, where qemu hands a board's replies, is "
                   "held by another program, so no board under qemu could answer\n",
                   telegram::kPort);
  }

 private:
  // Prints the text of errno, so it has to follow the failing call directly.
  bool Fail(const std::string& message) {
    std::fprintf(stderr, "torva-discover: %s: %s\n", message.c_str(), std::strerror(errno));
    return false;
  }

  // True when `address` lies in the subnet of one of our interfaces (of the
  // --interface one, when given).
  bool OnOurSubnet(const Ipv4& address) const {
    const in_addr_t wanted = ToInAddr(address);
    bool found = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
      // An interface may have no address at all, so the pointers are tested before the family is
      // read.
      if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
          entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
        continue;
      if (!options_.interface.empty() && options_.interface != entry->ifa_name) continue;
      const in_addr_t own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
      const in_addr_t mask =
          reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
      found = (own & mask) == (wanted & mask);
    }
    freeifaddrs(list);
    return found;
  }

  void BindToDevice(int fd) {
    // Needs privileges on older kernels; sending by interface index and
    // reading every interface still works without it.
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options_.interface.c_str(),
               static_cast<socklen_t>(options_.interface.size()));
  }

  bool BindListener() {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options_.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return true;
    // A firmware in host mode may hold the port for every address: the
    // broadcast address alone still receives the replies.
    local.sin_addr.s_addr = QueryDestination();
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return true;
    return Fail("cannot listen on UDP port " + std::to_string(options_.port));
  }

  // Shared with other tools, each connected to its own board's port: a reply
  // goes to the socket connected to the port it came from.
  void OpenRelay() {
    relay_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(relay_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(telegram::kPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in board = local;
    board.sin_port = htons(options_.port);
    if (relay_ >= 0 && bind(relay_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(relay_, reinterpret_cast<sockaddr*>(&board), sizeof board) == 0)
      return;
    relay_busy_ = true;
    if (options_.verbose)
      std::fprintf(stderr, "torva-discover: cannot listen on 127.0.0.1:%u: %s\n", telegram::kPort,
                   std::strerror(errno));
    if (relay_ >= 0) close(relay_);
    relay_ = -1;
  }

  in_addr_t QueryDestination() const {
    if (options_.address) return ToInAddr(*options_.address);
    if (options_.host_mode) return htonl(0x7FFFFFFFu);  // 127.255.255.255
    return htonl(INADDR_BROADCAST);
  }

  bool SendQueryDatagram(const std::vector<std::uint8_t>& datagram) {
    ++queries_sent_;
    bool sent = SendToQueryDestination(datagram);
    // qemu forwards 127.0.0.1's port alone, which no broadcast reaches.
    if (options_.host_mode && relay_ >= 0)
      sent = SendDatagram(datagram, htonl(INADDR_LOOPBACK), 0) || sent;
    return sent;
  }

  bool SendToQueryDestination(const std::vector<std::uint8_t>& datagram) {
    const in_addr_t destination = QueryDestination();
    if (destination != htonl(INADDR_BROADCAST)) return SendDatagram(datagram, destination, 0);
    if (interface_index_ != 0) return SendDatagram(datagram, destination, interface_index_);
    // A limited broadcast leaves by the route to it, which a small LAN may
    // lack: send it out of every broadcast-capable interface instead.
    bool sent = false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0)
          continue;
        const unsigned index = if_nametoindex(entry->ifa_name);
        if (index != 0) sent = SendDatagram(datagram, destination, index) || sent;
      }
      freeifaddrs(list);
    }
    return sent || SendDatagram(datagram, destination, 0);
  }

  // An interface_index of 0 leaves the choice of interface to the kernel; another value picks it
  // for this datagram alone, so one socket can serve several interfaces in turn.
  bool SendDatagram(const std::vector<std::uint8_t>& datagram, in_addr_t destination,
                    unsigned interface_index) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.port);
    to.sin_addr.s_addr = destination;
    iovec io{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // The buffer is used as a cmsghdr, so it needs that alignment; CMSG_SPACE includes the padding
    // around the payload.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (interface_index != 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(interface_index);
      // Copied because CMSG_DATA is not guaranteed to be aligned for in_pktinfo.
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    if (sendmsg(sender_, &message, 0) >= 0) return true;
    // Kept quiet by default: Query ignores a failed send and tries again in the next round.
    if (options_.verbose) std::fprintf(stderr, "torva-discover: send: %s\n", std::strerror(errno));
    return false;
  }

  template <typename Seen>
  void Receive(int wait_ms, Seen& seen) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {relay_, POLLIN, 0}};
    if (poll(entries, relay_ >= 0 ? 2 : 1, wait_ms) <= 0) return;
    Drain(listener_, false, seen);
    if (relay_ >= 0) Drain(relay_, true, seen);
  }

  // Takes everything queued: replies of many devices arrive together.
  template <typename Seen>
  void Drain(int fd, bool relayed, Seen& seen) {
    for (;;) {
      std::uint8_t datagram[telegram::kBufferSize];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t length = recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
      if (length < 0) return;
      auto device = ParseAnnouncement(datagram, static_cast<std::size_t>(length),
                                      FromInAddr(from.sin_addr.s_addr));
      if (!device) continue;
      if (relayed && std::find(behind_qemu_.begin(), behind_qemu_.end(), device->mac) ==
                         behind_qemu_.end())
        behind_qemu_.push_back(device->mac);
      seen(*device);
    }
  }

  const Options& options_;
  int listener_ = -1;
  int sender_ = -1;
  int relay_ = -1;  // 127.0.0.1:9806, for boards under qemu
  bool relay_busy_ = false;
  std::vector<Mac> behind_qemu_;  // devices heard through the relay
  unsigned interface_index_ = 0;
  unsigned queries_sent_ = 0;
};

milliseconds Budget(const Options& options) {
  // Cuts to whole milliseconds: 1.5 s gives 1500. ParseArguments limits the value to 3600 s, so it
  // fits a long.
  return milliseconds(static_cast<long>(options.timeout_s * 1000));
}

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

int Scan(const Options& options) {
  Discovery discovery(options);
  if (!discovery.Open()) return kExitFailed;
  const auto start = Clock::now();
  std::map<Mac, Device> found;  // each device once, ordered by MAC
  discovery.Query(
      Budget(options), [&](const Device& device) { found.insert_or_assign(device.mac, device); },
      [&] { return options.count != 0 && found.size() >= options.count; });
  std::vector<Device> devices;
  devices.reserve(found.size());
  for (const auto& [mac, device] : found) devices.push_back(device);
  if (options.verbose)
    std::fprintf(stderr, "torva-discover: %zu device(s), %u queries, %ld ms\n", devices.size(),
                 discovery.queries_sent(), ElapsedMs(start));
  if (options.json) {
    std::fputs(FormatJson(devices).c_str(), stdout);
  } else if (devices.empty()) {
    std::printf("No device answered within %g s.\n", options.timeout_s);
  } else {
    std::fputs(FormatTable(devices).c_str(), stdout);
  }
  if (devices.empty()) discovery.NoteWhyNoBoardCouldAnswer();
  if (options.count != 0 && devices.size() < options.count)
    std::fprintf(stderr, "torva-discover: %zu of %zu devices answered within %g s\n",
                 devices.size(), options.count, options.timeout_s);
  // Scripts test the status: none found, or fewer than asked for, is a failure.
  if (devices.empty()) return kExitFailed;
  return options.count != 0 && devices.size() < options.count ? kExitFailed : 0;
}

// Queries until the target answers with an acceptable id; without other_than_id, any id will do.
// After a set request the old id is passed in, and announcements carrying it are just noted, since
// one may be a late reply from before the request was applied. The result is nothing for silence,
// a real announcement, or a Device holding just the MAC and the old id.
std::optional<Device> FindDevice(Discovery& discovery, const Options& options,
                                 const std::optional<std::uint32_t>& other_than_id) {
  std::optional<Device> found;
  bool old_id_seen = false;
  discovery.Query(
      Budget(options),
      [&](const Device& device) {
        if (device.mac != *options.target) return;
        if (other_than_id && device.transaction_id == *other_than_id) {
          old_id_seen = true;
          return;
        }
        found = device;
      },
      [&] { return found.has_value(); });
  if (!found && old_id_seen) {
    // Answers, but with the same id: the set request was not applied.
    Device stale;
    stale.transaction_id = *other_than_id;
    stale.mac = *options.target;
    return stale;
  }
  return found;
}

int Set(const Options& options) {
  Discovery discovery(options);
  if (!discovery.Open()) return kExitFailed;
  const std::string mac = FormatMac(*options.target);
  const std::optional<Device> before = FindDevice(discovery, options, std::nullopt);
  if (!before) {
    std::fprintf(stderr, "torva-discover: no device %s answered within %g s\n", mac.c_str(),
                 options.timeout_s);
    discovery.NoteWhyNoBoardCouldAnswer();
    return kExitFailed;
  }
  if (!options.changes.name && before->name.size() == telegram::kAnnouncedNameLength)
    std::fprintf(stderr,
                 "torva-discover: note: the device announces only 8 bytes of its host name; "
                 "it will keep \"%s\"\n",
                 before->name.c_str());
  const Device wanted = Applied(*before, options.changes);
  const bool fixed = wanted.fixed != Ipv4{} && wanted.mask != Ipv4{};
  if (wanted.fixed != Ipv4{} && !fixed)
    std::fprintf(stderr,
                 "torva-discover: note: the fixed address needs a mask; with mask 0.0.0.0 the "
                 "device keeps using DHCP\n");

  if (options.changes.name && options.changes.name->size() > telegram::kAnnouncedNameLength)
    std::fprintf(stderr,
                 "torva-discover: note: the device stores the whole name \"%s\", but "
                 "announcements carry only %zu bytes: scans will show \"%s\"\n",
                 options.changes.name->c_str(), telegram::kAnnouncedNameLength,
                 options.changes.name->substr(0, telegram::kAnnouncedNameLength).c_str());

  std::this_thread::sleep_for(kSettleBeforeSet);
  if (!discovery.SendTo(BuildSetRequest(*before, options.changes), *before)) {
    std::fprintf(stderr, "torva-discover: the set request could not be sent\n");
    return kExitFailed;
  }
  const std::optional<Device> after = FindDevice(discovery, options, before->transaction_id);
  if (!after) {
    std::fprintf(stderr, "torva-discover: device %s did not answer after the set request "
                 "(gone?); its settings are unknown\n", mac.c_str());
    return kExitFailed;
  }
  if (after->transaction_id == before->transaction_id) {
    std::fprintf(stderr,
                 "torva-discover: device %s did not take the settings (its transaction id "
                 "had changed, or the request was lost); nothing was stored\n", mac.c_str());
    return kExitFailed;
  }
  const std::vector<Device> shown{*after};
  std::fputs(options.json ? FormatJson(shown).c_str() : FormatTable(shown).c_str(), stdout);
  if (!Shows(*after, options.changes)) {
    std::fprintf(stderr,
                 "torva-discover: device %s stored other settings than those sent (changed by "
                 "someone else at the same time?)\n", mac.c_str());
    return kExitFailed;
  }
  if (!options.json)
    std::printf("Stored. New addresses take effect at the device's next start.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Help and version also come back as 0 and are told apart by the command below.
  if (const int status = ParseArguments(argc, argv, options); status != 0) return status;
  if (options.command == "help") return std::fputs(kUsage, stdout) < 0 ? kExitFailed : 0;
  if (options.command == "version")
    return std::printf("torva-discover %s\n", torva::kVersion) < 0 ? kExitFailed : 0;
  return options.command == "scan" ? Scan(options) : Set(options);
}
