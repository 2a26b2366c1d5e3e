// What a port provides to the TCP socket rules (tcp_socket.h): its transport's
// primitives, registered once at start-up with services::TcpUseTransport.
//
// The rules decide which socket gets a connection, which newcomer is held or
// reset, which idle client is cut, when a read ends and whether a close
// waits for the client; the port moves the bytes (its own read, write and
// close loops, which call the rules) and does what the rules decide through
// these calls. None of them blocks; each may be called from the port's
// arrival path (its event loop or receive thread), its state machine thread
// and the service threads.
#pragma once

#include <cstdint>

#include "torva/tcp.h"

namespace services {

// A connection the port has completed and not yet given to a socket: the
// port's own handle (a descriptor, a control block) and the client's
// address and port, in network order.
struct TcpArrival {
  std::uintptr_t handle;
  std::uint32_t address;
  std::uint16_t port;
};

struct TcpTransport {
  // The arrival becomes the socket's connection: the port fills the record's
  // addresses and wakes the thread waiting in the accept.
  void (*attach)(TcpSocketRecord* record, const TcpArrival& arrival);
  // Refuses an arrival with a reset.
  void (*reset)(const TcpArrival& arrival);
  // True when bytes the client sent wait unread.
  bool (*unread)(TcpSocketRecord* record);
  // The socket's read deadline has been moved to now: a thread waiting in a
  // read must see it at once.
  void (*cut)(TcpSocketRecord* record);
  // A newcomer is held: the port's state machine calls TcpExpireHeld at
  // this NowMs() value, or sooner.
  void (*expire_at)(std::uint64_t at);
};

// The transport in force and the device of its sockets' handles; the port
// registers them before its first socket.
void TcpUseTransport(const TcpTransport* transport, DeviceRecord* device);

}  // namespace services
