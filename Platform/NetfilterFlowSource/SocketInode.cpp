/*
 * Asks the kernel over netlink which socket owns a flow, with one request and one answer. The
 * flow's addresses and ports fill an exact-match request, sent through a diagnostics socket opened
 * for this call alone. A failure at any step, or an answer of another type, gives nothing.
 */
#include "Platform/NetfilterFlowSource/SocketInode.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vantry {

std::optional<std::uint64_t> socketInode(const FlowTuple& outbound) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(outbound.family);
  request.sdiag_protocol = static_cast<std::uint8_t>(outbound.protocol);
  // One bit per TCP state, all set, so a socket matches whatever its state.
  request.idiag_states = ~0u;
  // The exact lookup takes a TCP socket's own end as the source, a UDP socket's as the
  // destination.
  const bool udp = outbound.protocol == PacketHeaders::protocolUDP;
  const auto& source = udp ? outbound.destination : outbound.source;
  const auto& destination = udp ? outbound.source : outbound.destination;
  // For a UDP flow from local port 5000 to remote port 53, sport becomes 53 and dport 5000; for
  // TCP it is the reverse. The tuple holds ports in host order, the request in network order.
  request.id.idiag_sport = htons(udp ? outbound.destinationPort : outbound.sourcePort);
  request.id.idiag_dport = htons(udp ? outbound.sourcePort : outbound.destinationPort);
  // Copies 16 bytes whatever the family, so the tuple's addresses must be at least that long.
  std::memcpy(request.id.idiag_src, source.data(), sizeof request.id.idiag_src);
  std::memcpy(request.id.idiag_dst, destination.data(), sizeof request.id.idiag_dst);
  // Both halves at this value tell the kernel to match without a cookie, which is not known here.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int diagnostics = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics < 0) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> inode;
  alignas(nlmsghdr) char answer[1024];
  if (send(diagnostics, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    const ssize_t length = recv(diagnostics, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The length is checked before the header is read; an error reply has another message type and
    // fails the last test.
    if (length >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
        NLMSG_OK(header, static_cast<unsigned>(length)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Inode 0 means the kernel's entry has no inode to report, so it counts as not found.
      if (found->idiag_inode != 0) {
        inode = found->idiag_inode;
      }
    }
  }
  close(diagnostics);
  return inode;
}

}  // namespace vantry
