// UDP sockets: the receive queue's drop rule, truncation, port mapping and
// the limited broadcast, against real host sockets on the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "helper_trace.h"
#include "platform/host/options.h"
#include "platform/host/port_io.h"
#include "platform/host/port_kernel.h"
#include "support/heap_guard.h"
#include "torva/kernel.h"
#include "torva/udp.h"

namespace {

// A plain host socket playing the PC tool.
class Peer {
 public:
  explicit Peer(std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t length = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
  }
  ~Peer() { close(fd_); }
  std::uint16_t port() const { return port_; }
  void SendTo(std::uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram within a second, or "(none)".
  std::string Receive(sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "(none)";
    char buffer[2048];
    socklen_t length = sizeof(sockaddr_in);
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from),
                               from ? &length : nullptr);
    return std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint16_t port_;
};

// The host descriptor of the datagram socket bound to `port`; -1 if none.
int DescriptorBoundTo(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length) == 0 &&
        sin.sin_family == AF_INET && ntohs(sin.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM)
      return fd;
  }
  return -1;
}

class Udp : public HeapTest {
 protected:
  void TearDown() override {
    host::UdpClose(socket_);
    host::CurrentOptions() = host::Options{};
    HeapTest::TearDown();
  }
  std::string Receive(int size = 128) {
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const int n = SysUdpReceiveFrom(socket_, &from_address_, &from_port_, buffer.data(), size, 0);
    return n < 0 ? "(failed)" : std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  void SetQueue(std::uint16_t size) {
    ASSERT_EQ(SysUdpSetSockOpt(socket_, kUdpOptReceiveBuffer, &size, sizeof size), 0);
  }
  UdpSocket* socket_ = nullptr;
  std::uint32_t from_address_ = 0;
  std::uint16_t from_port_ = 0;
};

TEST_F(Udp, QueueDropsWhatWouldExceedIt) {
  socket_ = SysUdpCreateSocket(0);
  ASSERT_NE(socket_, nullptr);
  SetQueue(384);
  const std::uint16_t device = host::UdpBoundPort(socket_);
  Peer peer;
  // 200 fits, 200 + 184 = 384 still fits, one byte more would exceed it.
  // Each datagram is waited for on the host socket before the round that
  // queues or drops it (what the event loop does every round).
  const int host_fd = DescriptorBoundTo(device);
  ASSERT_GE(host_fd, 0);
  for (const std::string& d :
       {std::string(200, 'a'), std::string(184, 'b'), std::string("c"), std::string(100, 'd')}) {
    peer.SendTo(device, d);
    pollfd arrived{host_fd, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);
    host::UdpPollAll();
  }
  EXPECT_EQ(Receive(256), std::string(200, 'a'));
  EXPECT_EQ(from_address_, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(from_port_, peer.port());
  // Room again: arrivals are queued once more.
  peer.SendTo(device, "e");
  EXPECT_EQ(Receive(256), std::string(184, 'b'));
  EXPECT_EQ(Receive(256), "e");
}

TEST_F(Udp, LongDatagramIsCutToTheBuffer) {
  for (bool queued : {false, true}) {
    socket_ = SysUdpCreateSocket(0);
    ASSERT_NE(socket_, nullptr);
    if (queued) SetQueue(384);
    Peer peer;
    peer.SendTo(host::UdpBoundPort(socket_), std::string(200, 'x'));
    peer.SendTo(host::UdpBoundPort(socket_), "next");
    EXPECT_EQ(Receive(128), std::string(128, 'x'));  // the rest is lost
    EXPECT_EQ(Receive(128), "next");
    host::UdpClose(socket_);
    socket_ = nullptr;
  }
}

TEST_F(Udp, BadOptions) {
  socket_ = SysUdpCreateSocket(0);
  ASSERT_NE(socket_, nullptr);
  const std::uint16_t size = 384;
  const std::uint16_t zero = 0;
  EXPECT_EQ(SysUdpSetSockOpt(socket_, 0x1001, &size, 2), -1);
  EXPECT_EQ(SysUdpSetSockOpt(socket_, kUdpOptReceiveBuffer, &size, 3), -1);
  EXPECT_EQ(SysUdpSetSockOpt(socket_, kUdpOptReceiveBuffer, &zero, 2), -1);
  EXPECT_EQ(SysUdpSetSockOpt(socket_, kUdpOptReceiveBuffer, nullptr, 2), -1);
  EXPECT_EQ(SysUdpSetSockOpt(nullptr, kUdpOptReceiveBuffer, &size, 2), -1);
}

TEST_F(Udp, DiscoveryPortMapsBothWays) {
  Peer tool;  // the PC tool, on the host's discovery port
  host::CurrentOptions().discovery_port = tool.port();
  UdpSocket* discovery = SysUdpCreateSocket(9806);
  ASSERT_NE(discovery, nullptr);
  EXPECT_EQ(host::UdpBoundPort(discovery), tool.port());  // bound beside the tool
  host::UdpClose(discovery);

  socket_ = SysUdpCreateSocket(0);
  ASSERT_NE(socket_, nullptr);
  ASSERT_EQ(SysUdpSendTo(socket_, htonl(INADDR_LOOPBACK), 9806, "ann", 3), 3);
  EXPECT_EQ(tool.Receive(), "ann");
  tool.SendTo(host::UdpBoundPort(socket_), "q");
  EXPECT_EQ(Receive(), "q");
  EXPECT_EQ(from_port_, 9806);  // the tool's port as the device sees it
}

TEST_F(Udp, LimitedBroadcastStaysOnThisMachine) {
  socket_ = SysUdpCreateSocket(0);
  ASSERT_NE(socket_, nullptr);
  Peer a;
  Peer b(a.port());  // two receivers on one port, as a tool beside another
  ASSERT_EQ(SysUdpSendTo(socket_, kLimitedBroadcast, a.port(), "hello", 5), 5);
  sockaddr_in from{};
  EXPECT_EQ(a.Receive(&from), "hello");
  EXPECT_EQ(from.sin_port, htons(host::UdpBoundPort(socket_)));
  EXPECT_EQ(b.Receive(), "hello");
}

// --- a receiver waiting in a booted kernel ---------------------------------

// The event loop moves arrivals into the queue before it waits; a receiver
// already waiting must still be woken for them, also when they arrived while
// another thread held the processor.
UdpSocket* waiting_socket = nullptr;
std::atomic<int> received{0};

void QueuedReceiver(void*) {
  char buffer[16];
  for (int i = 0; i < 3; ++i) {
    if (SysUdpReceiveFrom(waiting_socket, nullptr, nullptr, buffer, sizeof buffer, 0) > 0)
      ++received;
  }
}

void BusySender(void*) {
  UdpSocket* sender = SysUdpCreateSocket(0);
  for (int i = 0; i < 3; ++i) {
    SysSleep(20);  // the receiver is waiting by now
    SysUdpSendTo(sender, htonl(INADDR_LOOPBACK), host::UdpBoundPort(waiting_socket), "x", 1);
    // Arrives on the loopback at once, while this thread keeps running.
    for (int spin = 0; spin < 1000; ++spin) SysThreadYield();
  }
}

void WaitingReceiverScenario(void*) {
  waiting_socket = SysUdpCreateSocket(0);
  const std::uint16_t size = 384;
  SysUdpSetSockOpt(waiting_socket, kUdpOptReceiveBuffer, &size, sizeof size);
  SysThreadCreate("recv", QueuedReceiver, nullptr, 512);
  SysThreadCreate("send", BusySender, nullptr, 512);
  for (int i = 0; i < 100 && received < 3; ++i) SysSleep(10);
  trace_test::Logf("received-%lu", static_cast<unsigned long>(received.load()));
  trace_test::Finish();
}

using UdpBooted = trace_test::BootedTest;

TEST_F(UdpBooted, WaitingReceiverIsWokenForEveryQueuedDatagram) {
  EXPECT_TRACE(WaitingReceiverScenario, "received-3 ");
}

}  // namespace
