// TCP sockets. A socket handle is a file handle: _fdopen opens a stream on it.
#pragma once

#include <cstdint>

#include "torva/device.h"

// TCP states as the socket list shows them.
enum TcpState : std::uint8_t {
  kTcpClosed = 0,
  kTcpListen = 1,
  kTcpSynSent = 2,
  kTcpSynReceived = 3,
  kTcpEstablished = 4,
  kTcpCloseWait = 5,
  kTcpFinWait1 = 6,
  kTcpClosing = 7,
  kTcpLastAck = 8,
  kTcpFinWait2 = 9,
  kTcpTimeWait = 10,
};

struct TcpSocketPort;  // the port's private part

// One socket. The fields up to `remote_port` are read by the diagnostic
// pages and keep this order. Addresses and ports in network byte order.
struct TcpSocketRecord {
  TcpSocketRecord* next;  // null ends the list
  std::uint8_t state;     // TcpState
  std::uint32_t local_address;
  std::uint16_t local_port;
  std::uint32_t remote_address;
  std::uint16_t remote_port;
  FileRecord file;        // the socket's file handle; control points here
  TcpSocketPort* port;
};

extern TcpSocketRecord* tcpSocketList;

// A new socket in the closed state, as a file handle; null when out of memory.
FileRecord* SysTcpCreateSocket();
// Listens on `port` (host order) and returns once a client has connected,
// waiting without time limit (a port that cannot be listened on is retried
// until it can): 0, or at once -1 for a handle that is no socket, a socket
// that was not closed, or port 0.
int SysTcpAccept(FileRecord* socket, std::uint16_t port);
// Sends what is left, starts the close and gives the socket back; the handle
// must not be used afterwards. 0, or -1 for a handle that is no socket, or
// one that still waits in SysTcpAccept or is closing already.
int SysTcpCloseSocket(FileRecord* socket);
// The connection's reader tells its socket that the request head has been
// read, and whether a body follows it. The close then sends at once when
// nothing more is to come from the client (no body, nothing unread), and a
// client that has sent its whole head is not idle. A handle that is no
// socket is left alone.
void SysTcpRequestHeadRead(FileRecord* socket, bool body_follows);

// What the HTTP server knows of a connection, for a port that logs them:
// the request line as the client sent it (its line end included, at most
// one line buffer of it), and the status code of each response head, the
// first one the response's. A port registers its table at start-up;
// null (the default) logs nothing. A handle that is no socket is ignored.
struct TcpRequestLog {
  void (*request_line)(FileRecord* socket, const char* line);
  void (*status)(FileRecord* socket, int code);
};
extern const TcpRequestLog* tcpRequestLog;
