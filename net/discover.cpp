// The discovery responder: one thread, one UDP socket and one 128-byte
// buffer for its whole life.
#include "net/discover.h"

#include <cstring>

#include "torva/heap.h"
#include "torva/netconfig.h"
#include "torva/udp.h"

// Answers discovery telegrams from a single thread that handles one datagram at a time in one
// buffer. Registration stores the options and starts the thread, which gets its buffer and socket,
// seeds the transaction id, may announce once and then loops. Each datagram admitted by the sender
// mask goes to the current callback, and a positive result is sent back from that same buffer. The
// built-in callback turns a query into an announcement quoting xid, and a set request must quote
// that id to be applied.
DiscoveryOptions disopt{};
std::uint32_t xid = 0;
DiscoveryCallbackFunc discovery_callback = SysDiscoveryHandler;

namespace {

constexpr char kThreadName[] = "udisc";
constexpr std::size_t kThreadStack = 512;
constexpr std::uint32_t kRetryMs = 1000;
// Limits the responder to about ten telegrams a second.
constexpr std::uint32_t kPauseAfterDatagramMs = 100;
// A burst beyond this many queued bytes is dropped rather than buffered.
constexpr std::uint16_t kReceiveQueueBytes = 384;
// The start-up announcement waits 500 to 2547 ms, so devices powered up
// together do not answer at the same moment.
constexpr std::uint32_t kAnnounceDelayBaseMs = 500;
constexpr std::uint32_t kAnnounceDelaySpreadMs = 2048;

// Doubles as the "already registered" flag: it stays null after a failed creation, so registration
// can be tried again.
ThreadRecord* responder_thread = nullptr;

// Retries once a second until memory is available, so the caller needs no null check.
std::uint8_t* AllocateBuffer() {
  for (;;) {
    if (auto* buffer = static_cast<std::uint8_t*>(SysMalloc(telegram::kBufferSize)))
      return buffer;
    SysSleep(kRetryMs);
  }
}

UdpSocket* CreateSocket(std::uint16_t port) {
  for (;;) {
    if (UdpSocket* socket = SysUdpCreateSocket(port)) return socket;
    SysSleep(kRetryMs);
  }
}

// Mixes the last four MAC bytes with the tick count, so the id varies between devices and between
// starts.
std::uint32_t SeedFromMac() {
  return telegram::LoadLe32(&confnet.mac_address[2]) + SysGetTickCount();
}

// Sends to the configured port, not to the port the sender used. A length of 300 is cut to 128.
void Send(UdpSocket* socket, std::uint32_t address, const std::uint8_t* buffer, int length) {
  // A datagram length is 16 bits; a callback claiming more than the buffer
  // holds must not make us send memory beyond it.
  std::size_t bytes = static_cast<std::uint16_t>(length);
  if (bytes > telegram::kBufferSize) bytes = telegram::kBufferSize;
  SysUdpSendTo(socket, address, disopt.port, buffer, static_cast<int>(bytes));
}

}  // namespace

bool DiscoverySenderAdmitted(std::uint32_t sender) {
  return (sender & disopt.sender_mask) == sender;
}

std::uint32_t DiscoveryReplyAddress(std::uint32_t sender) {
  const std::uint32_t mask = ConfigAddress(confnet.netmask);
  const bool local = (ConfigAddress(confnet.ip_address) & mask) == (sender & mask);
  return local ? sender : kLimitedBroadcast;
}

int SysRegisterDiscovery(std::uint32_t sender_mask, std::uint16_t port, std::uint32_t flags) {
  if (responder_thread != nullptr) return -1;
  // The options must be in place before the thread is created, because it reads the port and flags
  // as it starts.
  disopt.sender_mask = sender_mask;
  disopt.port = port != 0 ? port : telegram::kPort;
  disopt.flags = flags;
  responder_thread = SysThreadCreate(kThreadName, DiscoveryResponder, nullptr, kThreadStack);
  return responder_thread != nullptr ? 0 : -1;
}

DiscoveryCallbackFunc SysRegisterDiscoveryCallback(DiscoveryCallbackFunc callback) {
  DiscoveryCallbackFunc previous = discovery_callback;
  discovery_callback = callback;
  return previous;
}

int SysDiscoveryHandler(std::uint32_t, std::uint16_t, std::uint8_t* buffer, int length) {
  // 36 bytes cover every fixed field, so the kind, id and version read below come from this
  // datagram.
  if (length < static_cast<int>(telegram::kAnnouncementLength)) return -1;
  const auto kind = static_cast<telegram::Kind>(buffer[telegram::kKind]);
  if (kind == telegram::Kind::kQuery) return SysDiscoveryAnnTele(buffer);
  if (kind != telegram::Kind::kSetConfig) return -1;
  if (telegram::LoadLe32(&buffer[telegram::kTransactionId]) != xid ||
      buffer[telegram::kVersion] < telegram::kVersionMinimum)
    return -1;
  // A short request must not pick up host-name bytes of an earlier datagram.
  if (length < static_cast<int>(telegram::kBufferSize))
    std::memset(buffer + length, 0, telegram::kBufferSize - static_cast<std::size_t>(length));
  // Moves the id on once a request is accepted: 5000 at tick 1200 becomes 6200, and the next set
  // request must quote the new value.
  xid += SysGetTickCount();
  // 0 or -1: a set request is never answered.
  return SysDiscoveryAppConf(buffer);
}

int SysDiscoveryAnnTele(std::uint8_t* buffer) {
  // The reply is built over the request, so nothing of the query survives.
  std::memset(buffer, 0, telegram::kBufferSize);
  telegram::StoreLe32(&buffer[telegram::kTransactionId], xid);
  buffer[telegram::kKind] = static_cast<std::uint8_t>(telegram::Kind::kAnnouncement);
  buffer[telegram::kVersion] = telegram::kVersionCurrent;
  std::memcpy(&buffer[telegram::kMacAddress], confnet.mac_address, telegram::kMacLength);
  std::memcpy(&buffer[telegram::kIpAddress], confnet.ip_address, telegram::kAddressLength);
  std::memcpy(&buffer[telegram::kNetmask], confnet.netmask, telegram::kAddressLength);
  std::memcpy(&buffer[telegram::kGateway], confnet.gateway, telegram::kAddressLength);
  std::memcpy(&buffer[telegram::kStaticAddress], confnet.static_address,
              telegram::kAddressLength);
  // A name of eight or more characters fills the field and leaves no terminating NUL.
  std::memcpy(&buffer[telegram::kHostName], confos.host_name, telegram::kAnnouncedNameLength);
  return static_cast<int>(telegram::kAnnouncementLength);
}

// The host name is saved first, separately from the network record, and the result of that save is
// not returned. Later announcements already show the new values.
int SysDiscoveryAppConf(std::uint8_t* buffer) {
  std::memcpy(confos.host_name, &buffer[telegram::kHostName], telegram::kFullNameLength);
  SysSaveConfig();
  std::memcpy(confnet.mac_address, &buffer[telegram::kMacAddress], telegram::kMacLength);
  std::memcpy(confnet.ip_address, &buffer[telegram::kIpAddress], telegram::kAddressLength);
  std::memcpy(confnet.netmask, &buffer[telegram::kNetmask], telegram::kAddressLength);
  std::memcpy(confnet.gateway, &buffer[telegram::kGateway], telegram::kAddressLength);
  std::memcpy(confnet.static_address, &buffer[telegram::kStaticAddress],
              telegram::kAddressLength);
  return SysNetSaveConfig();
}

void DiscoveryResponder(void*) {
  std::uint8_t* buffer = AllocateBuffer();
  UdpSocket* socket = CreateSocket(disopt.port);
  const std::uint16_t queue_bytes = kReceiveQueueBytes;
  SysUdpSetSockOpt(socket, kUdpOptReceiveBuffer, &queue_bytes, sizeof queue_bytes);

  xid = SeedFromMac();
  if ((disopt.flags & kDiscoveryAnnounceAtStart) != 0) {
    // An xid of 5000 gives 5000 % 2048 + 500 = 1404 ms.
    SysSleep(xid % kAnnounceDelaySpreadMs + kAnnounceDelayBaseMs);
    const int length = SysDiscoveryAnnTele(buffer);
    if (length > 0) Send(socket, kLimitedBroadcast, buffer, length);
  }

  for (;;) {
    std::uint32_t sender = 0;
    std::uint16_t sender_port = 0;
    const int length = SysUdpReceiveFrom(socket, &sender, &sender_port, buffer,
                                         static_cast<int>(telegram::kBufferSize), 0);
    // Read once: another thread may replace the callback at any time.
    const DiscoveryCallbackFunc callback = discovery_callback;
    // A failed or empty receive is dropped here, before the sender is looked at.
    if (length > 0 && DiscoverySenderAdmitted(sender) && callback != nullptr) {
      const int reply = callback(sender, sender_port, buffer, length);
      if (reply > 0) Send(socket, DiscoveryReplyAddress(sender), buffer, reply);
    }
    // Also runs after a failed receive, so repeated errors cannot keep the thread spinning.
    SysSleep(kPauseAfterDatagramMs);
  }
}
