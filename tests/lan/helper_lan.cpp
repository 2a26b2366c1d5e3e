/*
 * Builds a throwaway network out of namespaces through a shell script, runs the program under test
 * in it, and gives tests ways to talk to it and watch it. A VirtualLan comes first: its prefix and
 * state directory supply the namespace names and file paths that the other types are given.
 * Firmware sends its child's output to files next to the EEPROM image, and its wait and query
 * methods read those files afresh. Peer and DhcpCapture enter a namespace on a short-lived thread
 * and keep only the socket made there. Declare the LAN before its users, so that they are
 * destroyed before its destructor runs the script's down command.
 */
#include "helper_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "net/telegram.h"

namespace lan_test {
namespace {

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text still yields
// one (empty) argument.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as empty text, so callers can poll for output before the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kScript = std::string(TORVA_SOURCE_DIR) + "/scripts/lan";

}  // namespace

bool IsRoot() { return geteuid() == 0; }

VirtualLan::VirtualLan(int devices, bool dhcp) {
  // The process id keeps test processes running side by side apart: pid 4321 gives tv4321 and
  // /tmp/torva-lan-tv4321. Two LANs alive in one process would get the same names.
  prefix_ = "tv" + std::to_string(getpid());
  state_ = "/tmp/torva-lan-" + prefix_;
  const CommandResult up =
      RunCommand("TORVA_LAN_STATE=" + Quoted(state_) + " " + kScript + " up --prefix " + prefix_ +
                 " --devices " + std::to_string(devices) + (dhcp ? " --dhcp" : ""));
  // A failed start does not throw. The caller must check ok(), and error() then holds the script's
  // output.
  ok_ = up.status == 0;
  error_ = up.output;
}

// Runs even when the start failed, so a partly built LAN also gets its down command.
VirtualLan::~VirtualLan() { Script("down"); }

// The command is not quoted, so it may carry several words, which the shell splits.
CommandResult VirtualLan::Script(const std::string& command) const {
  return RunCommand("TORVA_LAN_STATE=" + Quoted(state_) + " " + kScript + " " + command +
                    " --prefix " + prefix_);
}

std::string VirtualLan::Leases() const { return ReadFile(state_ + "/leases"); }

CommandResult VirtualLan::InPc(const std::string& command) const {
  // Quoting the whole command hands it to the inner sh as one argument, so pipes and redirections
  // in it happen inside the namespace.
  return RunCommand("ip netns exec " + Namespace("pc") + " sh -c " + Quoted(command));
}

CommandResult VirtualLan::InDevice(int k, const std::string& command) const {
  return RunCommand("ip netns exec " + DeviceNamespace(k) + " sh -c " + Quoted(command));
}

CommandResult VirtualLan::StartDhcpServer(const std::string& kind) const {
  return RunCommand("TORVA_LAN_STATE=" + Quoted(state_) + " " + kScript + " dhcp start " +
                    Quoted(kind) + " --prefix " + prefix_);
}

CommandResult VirtualLan::StopDhcpServer() const {
  return RunCommand("TORVA_LAN_STATE=" + Quoted(state_) + " " + kScript + " dhcp stop --prefix " +
                    prefix_);
}

CommandResult VirtualLan::AddArpHost(int k, const std::string& address) const {
  return RunCommand("TORVA_LAN_STATE=" + Quoted(state_) + " " + kScript + " arp-host " +
                    std::to_string(k) + " " + Quoted(address) + " --prefix " + prefix_);
}

void SeedEeprom(const std::string& path, const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> image(512, 0xFF);
  // Byte 0 is the record's own length, the name starts at byte 1 and the MAC fills bytes 10 to 15.
  // The initializer zeroes the rest, which ends the name and leaves the address empty.
  std::uint8_t record[32] = {32, 'e', 't', 'h', '0'};
  std::memcpy(record + 10, mac.data(), 6);
  std::memcpy(image.data() + 64, record, sizeof record);
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
}

std::vector<std::uint8_t> ReadEeprom(const std::string& path, std::size_t offset,
                                     std::size_t length) {
  const std::string image = ReadFile(path);
  // A missing or short file gives an empty vector: 32 bytes at 64 need an image of at least 96.
  if (image.size() < offset + length) return {};
  return std::vector<std::uint8_t>(image.begin() + static_cast<long>(offset),
                                   image.begin() + static_cast<long>(offset + length));
}

Firmware::Firmware(const VirtualLan& lan, int device, const std::vector<std::string>& options) {
  console_path_ = lan.Eeprom(device) + ".console";
  errors_path_ = lan.Eeprom(device) + ".errors";
  // The ip tool replaces itself with the program, so pid_ is the program's own process and signals
  // from Stop() reach it directly.
  std::vector<std::string> argv = {
      "ip",       "netns", "exec",    lan.DeviceNamespace(device), TORVA_BINARY,
      "--ifname", "eth0",  "--nvram", lan.Eeprom(device)};
  argv.insert(argv.end(), options.begin(), options.end());
  Spawn(std::move(argv), {});
}

Firmware::Firmware(const VirtualLan& lan, int device, const OnBoard& board) {
  console_path_ = lan.Eeprom(device) + ".console";
  errors_path_ = lan.Eeprom(device) + ".errors";
  // Here pid_ is the script's process, so Stop() signals that one and Ended() reports its status.
  Spawn({kScript, "run", std::to_string(device), "--board", "--prefix", lan.prefix()},
        {{"TORVA_LAN_STATE", lan.state()}, {"BOARD_IMAGE", board.image}});
}

void Firmware::Spawn(std::vector<std::string> argv, const Environment& environment) {
  // Emptied here, not in the child: a wait must not read an earlier run's.
  std::remove(console_path_.c_str());
  std::remove(errors_path_.c_str());
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errors_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Set after the fork, so the test process keeps its own environment.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // The pointers refer to the strings in argv, which must stay untouched until the exec; execvp
    // needs the closing null.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec failed. 127 is the shell's status for a command not found, and
    // _exit skips the exit handlers and unflushed buffers inherited from the test process.
    _exit(127);
  }
}

Firmware::~Firmware() { Stop(); }

void Firmware::Stop() {
  // Makes repeated calls harmless, also after Ended() has collected the process. It must stay:
  // kill with -1 would signal every process the caller has permission to signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reports the end once: the call that finds the process gone reaps it and clears pid_, and later
// calls return nothing. Death by a signal gives -1, an ordinary exit its status.
std::optional<int> Firmware::Ended() {
  if (pid_ <= 0) return std::nullopt;
  int status;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Firmware::Console() const {
  // The console device follows every line feed with a carriage return.
  std::string text = ReadFile(console_path_);
  std::erase(text, '\r');
  return text;
}
std::string Firmware::LeasedAddress() const {
  const std::string console = Console();
  std::smatch match;
  // Requiring " ready" and the line feed keeps a half-written line from yielding a cut-off
  // address. The first matching line wins.
  static const std::regex line(R"(Configure eth0\.\.\.initial boot\.\.\.(10\.77\.0\.\d+) ready\n)");
  return std::regex_search(console, match, line) ? match[1].str() : std::string();
}

std::string Firmware::Errors() const { return ReadFile(errors_path_); }

// Searches the whole console so far, so text printed before the call counts too.
bool Firmware::WaitForConsole(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Console().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look catches text that arrived during the final sleep, and makes a zero limit a
  // single check.
  return Console().find(text) != std::string::npos;
}

Peer::Peer(const std::string& netns, const char* address, std::uint16_t port) {
  // Sockets belong to the namespace of the thread that made them.
  std::thread maker([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  // setns moves only the calling thread, so the test's thread stays where it was, while the socket
  // keeps its namespace after the maker ends. The join also makes fd_ ready to read.
  maker.join();
  if (fd_ < 0) return;
  const int on = 1;
  // Options come before bind: address reuse lets several peers share a port only if it is set by
  // then. Without SO_BROADCAST, sending to a broadcast address is refused.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Resetting fd_ makes ok() false and keeps the destructor from closing the descriptor again.
    close(fd_);
    fd_ = -1;
  }
}

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

void Peer::SendTo(const char* address, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns nothing on timeout or error. An empty datagram is still a result, with empty data, and
// one longer than 2048 bytes is cut to that.
std::optional<Peer::Datagram> Peer::Receive(std::chrono::milliseconds limit) {
  pollfd entry{fd_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::uint8_t buffer[2048];
  alignas(cmsghdr) char control[256];
  sockaddr_in from{};
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t length = recvmsg(fd_, &message, 0);
  if (length < 0) return std::nullopt;
  Datagram datagram;
  datagram.data.assign(buffer, buffer + length);
  char text[INET_ADDRSTRLEN];
  datagram.from = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  datagram.from_port = ntohs(from.sin_port);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the payload of a control message need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      datagram.to = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
    }
  }
  return datagram;
}

std::optional<Peer::Datagram> Peer::ReceiveAnnouncement(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew each round, so a stream of other datagrams cannot stretch
    // the wait. Less than a millisecond rounds to zero and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto datagram = Receive(left);
    if (!datagram) return std::nullopt;
    // The length test comes first, so a short datagram is skipped without reading its kind byte.
    if (datagram->data.size() >= telegram::kAnnouncementLength &&
        datagram->data[telegram::kKind] == static_cast<std::uint8_t>(telegram::Kind::kAnnouncement))
      return datagram;
  }
}

// Empties what is queued now; a datagram still on its way can arrive afterwards.
void Peer::Drain() {
  while (Receive(std::chrono::milliseconds(0))) {
  }
}

namespace {

std::string Dotted(const std::uint8_t* at) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, at, text, sizeof text);
  return text;
}

std::uint32_t Load32(const std::uint8_t* at) {
  // Network byte order: 10, 77, 0, 1 gives 0x0A4D0001. Widening first keeps a top byte of 128 or
  // more from being shifted into the sign of an int.
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}

// A DHCP message in an IPv4 packet, or nothing.
std::optional<DhcpCapture::Message> ReadDhcp(const std::uint8_t* ip, std::size_t length) {
  if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) return std::nullopt;
  // The low nibble counts 32-bit words, so 0x45 means 20 bytes. With 8 bytes of UDP header, 236
  // fixed DHCP bytes and the 4-byte cookie, such a packet needs at least 268.
  const std::size_t header = (ip[0] & 0x0F) * 4u;
  if (length < header + 8 + 240) return std::nullopt;
  const std::uint8_t* udp = ip + header;
  const int to_port = udp[2] << 8 | udp[3];
  // Servers listen on 67 and clients on 68, so testing the destination port covers both
  // directions.
  if (to_port != 67 && to_port != 68) return std::nullopt;
  const std::uint8_t* p = udp + 8;
  const std::size_t size = length - header - 8;
  if (std::memcmp(p + 236, "\x63\x82\x53\x63", 4) != 0) return std::nullopt;
  DhcpCapture::Message message{};
  message.op = p[0];
  message.xid = Load32(p + 4);
  message.secs = static_cast<std::uint16_t>(p[8] << 8 | p[9]);
  if (Load32(p + 12) != 0) message.client_address = Dotted(p + 12);
  if (Load32(p + 16) != 0) message.your_address = Dotted(p + 16);
  message.to = Dotted(ip + 16);
  // Options are code, length, value; code 0 is a lone padding byte and 255 ends the list. For 53,
  // 1, 5 at 240, type becomes 5 and i moves to 243.
  for (std::size_t i = 240; i + 1 < size && p[i] != 255;) {
    if (p[i] == 0) {
      ++i;
      continue;
    }
    const std::size_t n = p[i + 1];
    // An option running past the packet ends the walk, and the fields read so far are kept.
    if (i + 2 + n > size) break;
    if (p[i] == 53 && n == 1) message.type = p[i + 2];
    if (p[i] == 50 && n == 4) message.requested = Dotted(p + i + 2);
    if (p[i] == 54 && n == 4) message.server_id = Dotted(p + i + 2);
    i += 2 + n;
  }
  return message;
}

}  // namespace

DhcpCapture::DhcpCapture(const std::string& netns) {
  std::thread maker([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    // All protocols: only such a socket sees what leaves the interface too.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ALL);
    // Looked up on this thread because interface indexes belong to a namespace. Index 0 means not
    // found, and binding to it would listen on every interface.
    local.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (local.sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return;
    }
    // Set only after the bind, so ok() means the capture is in place.
    fd_ = fd;
  });
  maker.join();
  if (fd_ >= 0) reader_ = std::thread([this] { Run(); });
}

DhcpCapture::~DhcpCapture() {
  // The order matters: the reader must have finished before the descriptor it polls is closed.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

void DhcpCapture::Run() {
  while (!stop_) {
    pollfd entry{fd_, POLLIN, 0};
    // The timeout bounds how long the destructor waits for stop_ to be noticed, about 100 ms on a
    // quiet network.
    if (poll(&entry, 1, 100) <= 0) continue;
    std::uint8_t packet[2048];
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t length =
        recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (length <= 0 || from.sll_protocol != htons(ETH_P_IP)) continue;
    auto message = ReadDhcp(packet, static_cast<std::size_t>(length));
    if (!message) continue;
    // Taken when the packet is read, so a delay in this thread shows up in it.
    message->at = std::chrono::steady_clock::now() - started_;
    std::lock_guard lock(mutex_);
    messages_.push_back(*message);
  }
}

std::vector<DhcpCapture::Message> DhcpCapture::Messages() const {
  // The copy is made under the lock, so callers can walk it while the capture goes on.
  std::lock_guard lock(mutex_);
  return messages_;
}

// Counts from the start of the capture, not from the call: to wait for a new message, ask for one
// more than already seen. The predicate runs on a copy without the lock held, and at least once
// over the messages even with a zero limit.
bool DhcpCapture::WaitFor(const std::function<bool(const Message&)>& match, std::size_t count,
                          std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto seen = Messages();
    if (static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), match)) >= count)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lan_test
