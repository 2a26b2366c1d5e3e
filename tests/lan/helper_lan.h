// A virtual LAN for one test: namespaces built by scripts/lan, firmware
// processes in them, and UDP peers in the PC namespace.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/command.h"

namespace lan_test {

bool IsRoot();

using ::CommandResult;
using ::RunCommand;

class VirtualLan {
 public:
  VirtualLan(int devices, bool dhcp);
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& state() const { return state_; }
  // scripts/lan COMMAND for this LAN, e.g. "down".
  CommandResult Script(const std::string& command) const;
  std::string Namespace(const std::string& host) const { return prefix_ + "-" + host; }
  std::string DeviceNamespace(int k) const {
    return Namespace(std::string("d").append(std::to_string(k)));
  }
  std::string Eeprom(int k) const { return state_ + "/d" + std::to_string(k) + ".eeprom"; }
  std::string Leases() const;
  // Runs a shell command in the PC namespace.
  CommandResult InPc(const std::string& command) const;
  CommandResult InDevice(int k, const std::string& command) const;
  // A DHCP server in the PC namespace ("dnsmasq", or "kea" with its short
  // lease: T1 10 s, T2 20 s, 40 s, addresses .100 to .110 in turn), and
  // its end.
  CommandResult StartDhcpServer(const std::string& kind) const;
  CommandResult StopDhcpServer() const;
  // Host namespace hK on the bridge holding `address`/24: it answers ARP
  // for that address.
  CommandResult AddArpHost(int k, const std::string& address) const;

 private:
  std::string prefix_, state_;
  bool ok_ = false;
  std::string error_;
};

// Writes a blank EEPROM image whose network record names "eth0" and `mac`
// and holds no address: the device starts on the stored-record path with a
// MAC of its own and asks DHCP.
void SeedEeprom(const std::string& path, const std::array<std::uint8_t, 6>& mac);
// The network record (32 bytes at 64) and the OS record (19 at 0).
std::vector<std::uint8_t> ReadEeprom(const std::string& path, std::size_t offset,
                                     std::size_t length);

// The board image under qemu in place of build/torva: `scripts/lan run K --board`.
struct OnBoard {
  std::string image;
};

class Firmware {
 public:
  Firmware(const VirtualLan& lan, int device, const std::vector<std::string>& options = {});
  Firmware(const VirtualLan& lan, int device, const OnBoard& board);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Waits until the console shows `text`. Console() is the text so far, with
  // the carriage returns the console device adds left out.
  [[nodiscard]] bool WaitForConsole(const std::string& text, std::chrono::milliseconds limit);
  std::string Console() const;
  // The address a first start on a blank record leased, from its console
  // line "Configure eth0...initial boot...ADDRESS ready" (no "OK": the
  // address follows directly); empty when the console has no such line.
  std::string LeasedAddress() const;
  std::string Errors() const;
  void Stop();
  // The exit status once the process has ended, without waiting for it.
  std::optional<int> Ended();

 private:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  void Spawn(std::vector<std::string> argv, const Environment& environment);
  pid_t pid_ = -1;
  std::string console_path_, errors_path_;
};

// A UDP socket in a namespace, bound to address:port (0.0.0.0 / 0 for any),
// reporting each datagram's destination address.
class Peer {
 public:
  Peer(const std::string& netns, const char* address, std::uint16_t port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return fd_ >= 0; }

  struct Datagram {
    std::vector<std::uint8_t> data;
    std::string from, to;  // dotted addresses: sender, and where it was sent
    std::uint16_t from_port;
  };
  void SendTo(const char* address, std::uint16_t port, const std::vector<std::uint8_t>& data);
  std::optional<Datagram> Receive(std::chrono::milliseconds limit);
  // Skips datagrams that are not announcements (e.g. our own looped queries).
  std::optional<Datagram> ReceiveAnnouncement(std::chrono::milliseconds limit);
  void Drain();

 private:
  int fd_ = -1;
};

// The DHCP messages seen on the PC namespace's eth0 (both ways), from a
// packet socket, collected in a thread of its own while it lives.
class DhcpCapture {
 public:
  explicit DhcpCapture(const std::string& netns);
  ~DhcpCapture();
  DhcpCapture(const DhcpCapture&) = delete;
  DhcpCapture& operator=(const DhcpCapture&) = delete;
  bool ok() const { return fd_ >= 0; }

  struct Message {
    std::chrono::steady_clock::duration at;  // since the capture began
    int op;                                  // 1 from a client, 2 from a server
    int type;                                // option 53
    std::uint32_t xid;
    std::uint16_t secs;
    std::string client_address, your_address, requested, server_id;  // dotted; "" for none
    std::string to;                                                  // the IP destination
  };
  std::vector<Message> Messages() const;
  // Waits until `count` messages satisfy `match`; false after `limit`.
  bool WaitFor(const std::function<bool(const Message&)>& match, std::size_t count,
               std::chrono::milliseconds limit) const;

 private:
  void Run();
  int fd_ = -1;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace lan_test
