/*
 * Turns interface changes into rtnetlink messages and waits for the kernel's answer to each. A
 * request takes Channel() for the thread's socket, Start() to begin a message in that channel's
 * buffer, the caller's family header and attributes, then Talk() to send it and read the result.
 * As the thread's requests share one buffer, a message has to be finished before the next Start().
 * Errors travel inside as errno values; the setters print them and return false.
 */
#include "lan_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace lan {
namespace {

// Enough for any reply of a single interface's dump.
constexpr std::size_t kBufferSize = 16384;

class Netlink {
 public:
  // A socket that cannot be opened or bound leaves socket_ null. Nothing fails here; Talk()
  // reports EIO for each request instead.
  Netlink() {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ != nullptr && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(socket_);
      socket_ = nullptr;
    }
  }
  ~Netlink() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  bool ok() const { return socket_ != nullptr; }

  // Begins a message in buffer_, overwriting the previous one. The new sequence number is what
  // Talk() matches replies against. It works without a socket, since only the buffer is touched.
  nlmsghdr* Start(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr* header = mnl_nlmsg_put_header(buffer_);
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | flags;
    header->nlmsg_seq = ++sequence_;
    return header;
  }

  // Sends the request and reads until its acknowledgement (or the end of a
  // dump); `each` sees every data message. 0, or the kernel's errno.
  int Talk(nlmsghdr* header, mnl_cb_t each = nullptr, void* data = nullptr) {
    if (!ok()) return EIO;
    const unsigned port = mnl_socket_get_portid(socket_);
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return errno;
    // A dump may arrive in several datagrams, so reading goes on until libmnl reports the end, an
    // error, or a callback asks to stop.
    for (;;) {
      const ssize_t length = mnl_socket_recvfrom(socket_, reply_, sizeof reply_);
      if (length < 0) return errno;
      const int result = mnl_cb_run(reply_, static_cast<std::size_t>(length), header->nlmsg_seq,
                                    port, each, data);
      // A refusal by the kernel arrives here with its code in errno. EIO stands in for a zero
      // errno, which callers would take for success.
      if (result == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
      if (result == MNL_CB_STOP) return 0;
    }
  }

 private:
  mnl_socket* socket_ = nullptr;
  unsigned sequence_ = static_cast<unsigned>(time(nullptr));
  // Aligned because both buffers are accessed through nlmsghdr pointers.
  alignas(nlmsghdr) char buffer_[kBufferSize];
  alignas(nlmsghdr) char reply_[kBufferSize];
};

// libmnl's attribute loop, typed for C++.
template <typename Visit>
void ForEachAttribute(const nlmsghdr* header, std::size_t offset, Visit visit) {
  // `offset` is the size of the family header (ifinfomsg, ifaddrmsg) that precedes the attributes.
  // The loop ends at the first attribute that does not fit in the bytes left.
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(header));
  for (auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(header, offset));
       mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute))
    visit(attribute);
}

// Requests need a reply buffer of 8 KiB or more: keep them off small stacks.
Netlink& Channel() {
  // Built on a thread's first request and kept until the thread ends, so two threads never share a
  // socket or a half-written message.
  static thread_local Netlink netlink;
  return netlink;
}

// `change` masks the flags to alter: IFF_UP in both brings the link up, 0 with IFF_UP takes it
// down, and other flags stay as they are. A null `mac` leaves the hardware address alone.
int SetLink(int index, unsigned flags, unsigned change, const std::uint8_t* mac) {
  Netlink& netlink = Channel();
  nlmsghdr* header = netlink.Start(RTM_NEWLINK, NLM_F_ACK);
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  info->ifi_flags = flags;
  info->ifi_change = change;
  if (mac != nullptr) mnl_attr_put(header, IFLA_ADDRESS, 6, mac);
  return netlink.Talk(header);
}

struct AddressList {
  int index;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> addresses;  // address, prefix
};

// The dump request names no interface, so addresses of other interfaces are skipped here.
int CollectAddress(const nlmsghdr* header, void* data) {
  auto* list = static_cast<AddressList*>(data);
  const auto* message = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(header));
  if (message->ifa_family != AF_INET || static_cast<int>(message->ifa_index) != list->index)
    return MNL_CB_OK;
  ForEachAttribute(header, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    // IFA_LOCAL is the interface's own address; on point-to-point links IFA_ADDRESS holds the
    // peer's.
    if (mnl_attr_get_type(attribute) == IFA_LOCAL &&
        mnl_attr_get_payload_len(attribute) == 4) {
      std::uint32_t address;
      std::memcpy(&address, mnl_attr_get_payload(attribute), 4);
      list->addresses.emplace_back(address, message->ifa_prefixlen);
    }
  });
  return MNL_CB_OK;
}

int ChangeAddress(std::uint16_t type, std::uint16_t flags, int index, std::uint32_t address,
                  int prefix) {
  Netlink& netlink = Channel();
  nlmsghdr* header = netlink.Start(type, NLM_F_ACK | flags);
  auto* message = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
  message->ifa_family = AF_INET;
  message->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  message->ifa_scope = RT_SCOPE_UNIVERSE;
  message->ifa_index = static_cast<unsigned>(index);
  mnl_attr_put_u32(header, IFA_LOCAL, address);
  mnl_attr_put_u32(header, IFA_ADDRESS, address);
  if (type == RTM_NEWADDR && prefix < 31) {
    const std::uint32_t host_bits = prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix);
    mnl_attr_put_u32(header, IFA_BROADCAST, address | htonl(host_bits));
  }
  return netlink.Talk(header);
}

void Complain(const char* what, int error) {
  std::fprintf(stderr, "torva: LAN interface: %s: %s\n", what, std::strerror(error));
}

}  // namespace

int PrefixLength(std::uint32_t mask) {
  std::uint32_t bits = ntohl(mask);
  int length = 0;
  while ((bits & 0x80000000u) != 0) {
    ++length;
    bits <<= 1;
  }
  return length;
}

int InterfaceIndex(const char* name) {
  // IFNAMSIZ counts the terminating null, so 15 characters is the longest name accepted.
  if (name == nullptr || std::strlen(name) >= IFNAMSIZ) return 0;
  return static_cast<int>(if_nametoindex(name));
}

bool GetHardwareAddress(int index, std::uint8_t (&mac)[6]) {
  Netlink& netlink = Channel();
  nlmsghdr* header = netlink.Start(RTM_GETLINK, 0);
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  struct Found {
    std::uint8_t* mac;
    bool found;
  } found{mac, false};
  auto each = [](const nlmsghdr* reply, void* data) -> int {
    auto* out = static_cast<Found*>(data);
    ForEachAttribute(reply, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      if (mnl_attr_get_type(attribute) == IFLA_ADDRESS &&
          mnl_attr_get_payload_len(attribute) == 6) {
        std::memcpy(out->mac, mnl_attr_get_payload(attribute), 6);
        out->found = true;
      }
    });
    // The request asks for no acknowledgement, so this one reply has to end Talk(); otherwise it
    // would block waiting for another message.
    return MNL_CB_STOP;
  };
  return netlink.Talk(header, each, &found) == 0 && found.found;
}

bool SetHardwareAddress(int index, const std::uint8_t (&mac)[6]) {
  int error = SetLink(index, IFF_UP, IFF_UP, mac);
  if (error == EBUSY) {
    // Drivers without live address change want the link down meanwhile.
    SetLink(index, 0, IFF_UP, nullptr);
    // The same request sets the address and brings the link up again. Its error, not that of
    // taking the link down, is the one reported.
    error = SetLink(index, IFF_UP, IFF_UP, mac);
  }
  if (error != 0) Complain("setting the hardware address", error);
  return error == 0;
}

bool SetLinkUp(int index) {
  const int error = SetLink(index, IFF_UP, IFF_UP, nullptr);
  if (error != 0) Complain("bringing the link up", error);
  return error == 0;
}

bool FlushAddresses(int index) {
  // Addresses are collected first and deleted afterwards, because each deletion reuses the
  // channel's buffers and socket, which the dump still needs while it runs.
  AddressList list{index, {}};
  {
    Netlink& netlink = Channel();
    nlmsghdr* header = netlink.Start(RTM_GETADDR, NLM_F_DUMP);
    auto* message =
        static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    message->ifa_family = AF_INET;
    if (const int error = netlink.Talk(header, CollectAddress, &list); error != 0) {
      Complain("listing addresses", error);
      return false;
    }
  }
  bool ok = true;
  for (const auto& [address, prefix] : list.addresses) {
    const int error = ChangeAddress(RTM_DELADDR, 0, index, address, prefix);
    // Deleting a primary address can make the kernel drop its secondaries too, so a later entry
    // may already be gone. Other errors are noted, but the remaining addresses are still tried.
    if (error != 0 && error != EADDRNOTAVAIL) {
      Complain("removing an address", error);
      ok = false;
    }
  }
  return ok;
}

bool SetAddress(int index, std::uint32_t address, std::uint32_t mask) {
  // If the old addresses cannot all be removed, the new one is not added.
  if (!FlushAddresses(index)) return false;
  const int error =
      ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, address, PrefixLength(mask));
  if (error != 0) Complain("setting the address", error);
  return error == 0;
}

bool SetRoute(int index, std::uint32_t destination, std::uint32_t mask, std::uint32_t gateway) {
  Netlink& netlink = Channel();
  nlmsghdr* header = netlink.Start(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  route->rtm_dst_len = static_cast<unsigned char>(PrefixLength(mask));
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = RTPROT_STATIC;
  route->rtm_scope = gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  route->rtm_type = RTN_UNICAST;
  if (route->rtm_dst_len != 0) mnl_attr_put_u32(header, RTA_DST, destination & mask);
  if (gateway != 0) mnl_attr_put_u32(header, RTA_GATEWAY, gateway);
  mnl_attr_put_u32(header, RTA_OIF, static_cast<std::uint32_t>(index));
  const int error = netlink.Talk(header);
  if (error != 0) Complain("adding a route", error);
  return error == 0;
}

}  // namespace lan
