// UDP sockets over host sockets.
//
// A socket given a receive queue size (option 0x1002) keeps the device's
// queue (platform/services/udp_queue.h): what arrives is moved from the host
// socket into it, where the drop rule applies. The event loop moves arrivals
// every round, so the rule holds while the receiver is busy or asleep.
// Without that option datagrams are read straight from the host socket.
//
// The discovery port is bound with SO_REUSEADDR so that a PC tool on this
// machine can listen for the device's replies beside it (the protocol answers
// on the discovery port). That alone would let a second device share the
// port too, so the device also holds an exclusive lock named after the port,
// its network namespace and, in LAN mode, its interface.
#include "torva/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../services/udp_queue.h"
#include "netif_backend.h"
#include "port_io.h"
#include "port_kernel.h"
#include "torva/heap.h"

namespace {

constexpr std::uint16_t kDeviceDiscoveryPort = 9806;

}  // namespace

struct UdpSocket {
  UdpSocket* next;  // all sockets, for the event loop's round
  int fd;
  host::Watch watch;
  services::UdpQueue queue;  // limit 0: read straight from the host socket
};

namespace {

UdpSocket* sockets = nullptr;
bool hook_added = false;

int discovery_lock_fd = -1;  // held for the life of the program
char discovery_lock_name[108];  // shown with '@' for the abstract name's leading NUL

// The lock is an abstract local socket: its names belong to the network
// namespace, so devices in other namespaces (the virtual LAN) have locks of
// their own, and the system lets the name go when the program ends, so
// nothing is left behind. Devices tied to other interfaces have ports of
// their own and must not be refused either.
// 0 once the lock is held; -1 with errno set (EWOULDBLOCK: another holds it).
int LockDiscoveryPort(std::uint16_t host_port) {
  if (discovery_lock_fd >= 0) {
    close(discovery_lock_fd);
    discovery_lock_fd = -1;
  }
  const char* ifname = host::CurrentOptions().ifname;
  const int length = std::snprintf(discovery_lock_name, sizeof discovery_lock_name,
                                   "@torva-discovery-%s-%u", ifname != nullptr ? ifname : "any",
                                   host_port);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof discovery_lock_name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, discovery_lock_name, static_cast<std::size_t>(length));
  address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    const int saved = errno == EADDRINUSE ? EWOULDBLOCK : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  discovery_lock_fd = fd;
  return 0;
}

sockaddr_in HostAddress(std::uint32_t address, std::uint16_t host_port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  sin.sin_port = htons(host_port);
  return sin;
}

int BindDatagramSocket(std::uint16_t host_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Reuse lets a PC tool on this machine listen on the port beside the
  // device; broadcast is what discovery sends.
  sockaddr_in sin = HostAddress(htonl(INADDR_ANY), host_port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      host::Backend().PrepareSocket(fd) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void Discard(int fd) {
  char byte;
  recv(fd, &byte, sizeof byte, MSG_DONTWAIT);
}

// Moves every datagram waiting on the host socket into the queue.
void Poll(UdpSocket& s) {
  if (s.queue.limit == 0) return;
  for (;;) {
    const ssize_t length = recv(s.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more (or an error the next receive reports)
    }
    services::UdpDatagram* d = services::UdpQueueReserve(s.queue, static_cast<int>(length));
    if (d == nullptr) {
      Discard(s.fd);
      continue;
    }
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(s.fd, d->data(), static_cast<std::size_t>(length), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      services::UdpQueueDiscard(d);
      if (errno == EINTR) continue;
      return;
    }
    // The host socket is empty again, so its readiness will not wake the
    // receiver: the queue does.
    services::UdpQueueAppend(s.queue, d, from.sin_addr.s_addr,
                             host::UdpDevicePort(ntohs(from.sin_port)), static_cast<int>(n));
  }
}

// A datagram straight from the host socket; -1 with EAGAIN when none waits.
int TakeDirect(UdpSocket& s, std::uint32_t* address, std::uint16_t* port, void* buffer, int size) {
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = recvfrom(s.fd, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) return -1;
  if (address != nullptr) *address = from.sin_addr.s_addr;
  if (port != nullptr) *port = host::UdpDevicePort(ntohs(from.sin_port));
  return static_cast<int>(n);
}

}  // namespace

namespace host {

std::uint16_t UdpHostPort(std::uint16_t device_port) {
  return device_port == kDeviceDiscoveryPort ? CurrentOptions().discovery_port : device_port;
}

std::uint16_t UdpDevicePort(std::uint16_t host_port) {
  return host_port == CurrentOptions().discovery_port ? kDeviceDiscoveryPort : host_port;
}

int UdpCheckDiscoveryPort() {
  if (LockDiscoveryPort(CurrentOptions().discovery_port) != 0) return -1;
  const int fd = BindDatagramSocket(CurrentOptions().discovery_port);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

void UdpPollAll() {
  for (UdpSocket* s = sockets; s != nullptr; s = s->next) Poll(*s);
}

const char* UdpDiscoveryLockPath() { return discovery_lock_name; }

std::uint16_t UdpBoundPort(UdpSocket* socket) {
  sockaddr_in sin{};
  socklen_t length = sizeof sin;
  if (socket == nullptr || getsockname(socket->fd, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
    return 0;
  return ntohs(sin.sin_port);
}

void UdpClose(UdpSocket* socket) {
  if (socket == nullptr) return;
  for (UdpSocket** link = &sockets; *link != nullptr; link = &(*link)->next) {
    if (*link == socket) {
      *link = socket->next;
      break;
    }
  }
  if (socket->watch.registered) WatchRemove(socket->watch);
  close(socket->fd);
  services::UdpQueueClear(socket->queue);
  SysHeapFree(socket);
}

}  // namespace host

UdpSocket* SysUdpCreateSocket(std::uint16_t port) {
  void* block = SysHeapAllocClear(sizeof(UdpSocket));
  if (block == nullptr) return nullptr;
  auto* s = new (block) UdpSocket{};
  s->fd = BindDatagramSocket(host::UdpHostPort(port));
  if (s->fd < 0) {
    SysHeapFree(block);
    return nullptr;
  }
  s->watch.fd = s->fd;
  // Without the event loop (before the kernel runs) the socket still works
  // for datagrams that are already there.
  host::WatchAdd(s->watch);
  s->next = sockets;
  sockets = s;
  if (!hook_added) {
    hook_added = true;
    host::AddLoopHook(host::UdpPollAll);
  }
  return s;
}

int SysUdpSetSockOpt(UdpSocket* socket, int option, const void* value, int length) {
  const int size = services::UdpReceiveBufferOption(option, value, length);
  if (socket == nullptr || size < 0) return -1;
  socket->queue.limit = size;
  Poll(*socket);  // what came before the option counts in arrival order too
  return 0;
}

int SysUdpReceiveFrom(UdpSocket* socket, std::uint32_t* address, std::uint16_t* port, void* buffer,
                      int size, int) {
  if (socket == nullptr || size < 0 || (size > 0 && buffer == nullptr)) return -1;
  for (;;) {
    if (socket->queue.limit != 0) {
      Poll(*socket);
      if (socket->queue.first != nullptr)
        return services::UdpQueueTake(socket->queue, address, port, buffer, size);
      // The event loop's round queues what arrives and wakes us.
      if (services::UdpQueueBlock(socket->queue)) continue;
    } else {
      const int n = TakeDirect(*socket, address, port, buffer, size);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (host::WaitReadable(socket->watch, 0) != 0) return -1;
  }
}

int SysUdpSendTo(UdpSocket* socket, std::uint32_t address, std::uint16_t port, const void* buffer,
                 int length) {
  if (socket == nullptr || length < 0 || (length > 0 && buffer == nullptr)) return -1;
  if (address == kLimitedBroadcast) address = host::Backend().BroadcastTarget();
  const sockaddr_in to = HostAddress(address, host::UdpHostPort(port));
  for (;;) {
    const ssize_t n =
        sendto(socket->fd, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (host::WaitWritable(socket->watch, 0) != 0) return -1;
  }
}
