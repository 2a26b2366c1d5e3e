// A discovery client for a board under qemu's user network, shared by the
// board's end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "helper_firmware.h"

namespace board_test {

// qemu's user network hands the device's replies, which go to the discovery
// port of the sender, to 127.0.0.1:9806: the client listens there and sends
// from there.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(int device_port)
      : fd_(BoardDiscoverySocket()), device_port_(device_port) {}
  ~DiscoveryClient() { close(fd_); }
  void Send(const std::string& telegram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(device_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, telegram.data(), telegram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A query, repeated until an announcement comes; "" when none came. Every
  // board's start-up announcement reaches this port too, so only this
  // board's (from its forwarded port) counts.
  std::string Query() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      Send(std::string(36, '\0'));
      pollfd p{fd_, POLLIN, 0};
      while (poll(&p, 1, 500) > 0) {
        char buffer[256];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n == 36 && buffer[4] == 1 && ntohs(from.sin_port) == device_port_)
          return std::string(buffer, 36);
      }
    }
    return "";
  }

 private:
  int fd_ = -1;
  int device_port_;
};

}  // namespace board_test
