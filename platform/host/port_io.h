// The I/O services' hooks for the program's start and for tests (not for
// firmware): settings loading, port mapping, pre-start bind checks, and views
// into state that the firmware only reaches through its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "options.h"
#include "torva/device.h"
#include "torva/udp.h"

namespace host {

// Settings. Reads the credentials (the --credentials-file named in
// `options`, else the environment variable TORVA_CREDENTIALS) and takes the
// discovery mask. 0, or -1 after a message on `errors` (the credentials
// themselves are never printed).
int LoadSettings(const Options& options, std::FILE* errors);
// Replaces the credentials (null: none); for tests.
void SetDirectoryCredentials(const char* credentials);

// Console. Where the console device writes (standard output by default).
void ConsoleSetOutput(int fd);
// The bit rate last set with request 257, and the divisor the serial port
// would be programmed with for it.
std::uint32_t ConsoleBitRate();
std::uint32_t ConsoleDivisor();

// Streams: how many of the kStreamSlots slots are in use.
int StreamSlotsInUse();

// TCP. The host port a device port listens on (device port 80 is the
// --http-port option, others keep their number).
std::uint16_t TcpHostPort(std::uint16_t device_port);
// Binds the HTTP port once before the firmware starts, so a port that cannot
// be had is reported at once; with --http-port 0 this is where the port is
// picked (and kept from then on). 0, or -1 with errno set.
int TcpCheckHttpPort();
// Sockets still draining their close (for tests).
int TcpLingeringCount();
// Registers the access log's side of what the HTTP server tells a socket.
void TcpLogRequests();

// UDP. Device port 9806 is the --discovery-port option on the host, both for
// binding and for the ports datagrams are sent to or come from.
std::uint16_t UdpHostPort(std::uint16_t device_port);
std::uint16_t UdpDevicePort(std::uint16_t host_port);
// Takes the discovery port's lock (kept for the life of the program), then
// binds the port once before the firmware starts. 0, or -1 with errno set;
// EWOULDBLOCK when another instance holds the lock.
int UdpCheckDiscoveryPort();
// The file of that lock (after UdpCheckDiscoveryPort()).
const char* UdpDiscoveryLockPath();
// Moves what has arrived on every UDP socket with a receive queue into its
// queue, applying the drop rule (the event loop does this every round).
void UdpPollAll();
// The host port a socket is bound to.
std::uint16_t UdpBoundPort(UdpSocket* socket);
// Closes a socket and releases its memory (the firmware never closes one;
// tests do).
void UdpClose(UdpSocket* socket);

}  // namespace host
