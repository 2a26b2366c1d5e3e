// A virtual LAN for one test: namespaces built by scripts/lan, firmware
// processes in them, and UDP peers in the PC namespace.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lan_test {

bool IsRoot();

struct CommandResult {
  int status;
  std::string output;  // standard output and error
};
CommandResult RunCommand(const std::string& command);

class VirtualLan {
 public:
  VirtualLan(int devices, bool dhcp);
  ~VirtualLan();
  VirtualLan(const VirtualLan&) = delete;
  VirtualLan& operator=(const VirtualLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Namespace(const std::string& host) const { return prefix_ + "-" + host; }
  std::string DeviceNamespace(int k) const {
    return Namespace(std::string("d").append(std::to_string(k)));
  }
  std::string Eeprom(int k) const { return state_ + "/d" + std::to_string(k) + ".eeprom"; }
  std::string Leases() const;
  // Runs a shell command in the PC namespace.
  CommandResult InPc(const std::string& command) const;
  CommandResult InDevice(int k, const std::string& command) const;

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

class Firmware {
 public:
  Firmware(const VirtualLan& lan, int device, const std::vector<std::string>& options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Waits until the console shows `text`. Console() is the text so far, with
  // the carriage returns the console device adds left out.
  [[nodiscard]] bool WaitForConsole(const std::string& text, std::chrono::milliseconds limit);
  std::string Console() const;
  std::string Errors() const;
  void Stop();

 private:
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

}  // namespace lan_test
