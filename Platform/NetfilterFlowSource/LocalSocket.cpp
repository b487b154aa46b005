/*
 * Asks the kernel's socket diagnostics over netlink about the one socket that sends a flow, to
 * identify it or to abort it. Both calls build the same request, differing in type and flags, and
 * pass it through a netlink socket opened for that single exchange. They check the length and type
 * of the reply before reading its body. No state outlives a call.
 */
#include "Platform/NetfilterFlowSource/LocalSocket.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {
namespace {

struct DiagnosticsRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagnosticsRequest requestFor(const FlowTuple& outbound, std::uint16_t type, std::uint16_t flags) {
  DiagnosticsRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = flags;
  auto& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(outbound.family);
  request.sdiag_protocol = static_cast<std::uint8_t>(outbound.protocol);
  request.idiag_states = ~0u;
  // The exact lookup takes a TCP socket's own end as the source, a UDP socket's as the
  // destination.
  const bool udp = outbound.protocol == PacketHeaders::protocolUDP;
  // For a flow from local port 40000 to port 53, TCP asks with source 40000 and destination 53,
  // UDP with source 53 and destination 40000. Addresses and ports must be swapped together.
  const auto& source = udp ? outbound.destination : outbound.source;
  const auto& destination = udp ? outbound.source : outbound.destination;
  request.id.idiag_sport = htons(udp ? outbound.destinationPort : outbound.sourcePort);
  request.id.idiag_dport = htons(udp ? outbound.sourcePort : outbound.destinationPort);
  // Copies 16 bytes for either family, so the tuple's address arrays must be at least that long.
  std::memcpy(request.id.idiag_src, source.data(), sizeof request.id.idiag_src);
  std::memcpy(request.id.idiag_dst, destination.data(), sizeof request.id.idiag_dst);
  // Without a cookie the kernel matches on addresses and ports alone.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// Sends the request and reads the one answer into `answer`; its length, or -1.
ssize_t ask(const DiagnosticsRequest& message, std::span<char> answer) {
  const UniqueFd diagnostics(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diagnostics) {
    return -1;
  }
  if (send(diagnostics.get(), &message, sizeof message, 0) !=
      static_cast<ssize_t>(sizeof message)) {
    return -1;
  }
  return recv(diagnostics.get(), answer.data(), answer.size(), 0);
}

std::optional<std::uint64_t> cgroupAttribute(const inet_diag_msg& found, std::size_t length) {
  const auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&found) +
                                                          NLMSG_ALIGN(sizeof found));
  // `length` counts from the start of `found`, so the fixed part is taken off to leave the
  // attributes.
  auto left = static_cast<unsigned>(length - NLMSG_ALIGN(sizeof found));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_CGROUP_ID &&
        RTA_PAYLOAD(attribute) >= sizeof(std::uint64_t)) {
      std::uint64_t id = 0;
      // Netlink aligns attribute data to four bytes only, so the eight-byte id is copied out
      // rather than read in place.
      std::memcpy(&id, RTA_DATA(attribute), sizeof id);
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalSocket> localSocket(const FlowTuple& outbound) {
  alignas(nlmsghdr) char answer[1024];
  const ssize_t length =
      ask(requestFor(outbound, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST), std::span(answer));
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // The kernel reports a failed lookup as NLMSG_ERROR, which can be long enough to pass the length
  // check, so the type must be checked too.
  if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
      !NLMSG_OK(header, static_cast<unsigned>(length)) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A connection in TIME_WAIT is reported with inode 0: no process holds it any more.
  if (found->idiag_inode == 0) {
    return std::nullopt;
  }
  return LocalSocket{found->idiag_inode, cgroupAttribute(*found, NLMSG_PAYLOAD(header, 0))};
}

bool destroyLocalSocket(const FlowTuple& outbound) {
  alignas(nlmsghdr) char answer[1024];
  // NLM_F_ACK makes the kernel answer a success as well; without it the read in ask() would wait
  // for a reply that never comes. The acknowledgement is an NLMSG_ERROR message whose error is 0.
  const ssize_t length =
      ask(requestFor(outbound, SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK), std::span(answer));
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (length < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
      !NLMSG_OK(header, static_cast<unsigned>(length)) || header->nlmsg_type != NLMSG_ERROR) {
    return false;
  }
  return static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
}

}  // namespace vantry
