/*
 * Changes the mark of a tracked connection by sending the kernel one conntrack netlink message and
 * waiting for its answer. The message names the connection by the addresses, protocol and ports of
 * its original direction, then carries the new mark with its mask. Ports and marks are converted
 * to network byte order here, while addresses are copied as they stand.
 */
#include "Platform/NetfilterFlowSource/ConnectionMark.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <memory>

#include "Platform/NetfilterFlowSource/FlowMarks.hpp"

namespace vantry {

bool markConnection(const FlowTuple& outbound, std::uint32_t value) {
  alignas(nlmsghdr) char buffer[1024];  // the request, then its acknowledgement
  nlmsghdr* header = mnl_nlmsg_put_header(buffer);
  header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  // Without NLM_F_CREATE: only an existing connection changes.
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // The same number is given to mnl_cb_run below, which rejects an answer with another sequence.
  header->nlmsg_seq = 1;
  auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
  family->nfgen_family = static_cast<std::uint8_t>(outbound.family);
  family->version = NFNETLINK_V0;
  family->res_id = 0;

  // Ending a nest writes its length, so the inner ones are closed before this one.
  nlattr* tuple = mnl_attr_nest_start(header, CTA_TUPLE_ORIG);
  nlattr* addresses = mnl_attr_nest_start(header, CTA_TUPLE_IP);
  // Every family other than AF_INET is encoded as IPv6, with 16 bytes read from each address.
  if (outbound.family == AF_INET) {
    mnl_attr_put(header, CTA_IP_V4_SRC, 4, outbound.source.data());
    mnl_attr_put(header, CTA_IP_V4_DST, 4, outbound.destination.data());
  } else {
    mnl_attr_put(header, CTA_IP_V6_SRC, 16, outbound.source.data());
    mnl_attr_put(header, CTA_IP_V6_DST, 16, outbound.destination.data());
  }
  mnl_attr_nest_end(header, addresses);
  nlattr* protocol = mnl_attr_nest_start(header, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(header, CTA_PROTO_NUM, static_cast<std::uint8_t>(outbound.protocol));
  mnl_attr_put_u16(header, CTA_PROTO_SRC_PORT, htons(outbound.sourcePort));
  mnl_attr_put_u16(header, CTA_PROTO_DST_PORT, htons(outbound.destinationPort));
  mnl_attr_nest_end(header, protocol);
  mnl_attr_nest_end(header, tuple);
  // The kernel keeps the bits outside the mask and puts these in.
  mnl_attr_put_u32(header, CTA_MARK, htonl(value & flowMarks::mask));
  mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(flowMarks::mask));

  // Closes the socket on every return; a failed open leaves a null pointer, for which no close is
  // called.
  const std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> socket(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), &mnl_socket_close);
  // MNL_SOCKET_AUTOPID lets the kernel pick the port id, which is read back below to check the
  // answer. The request must be sent before receiving, which overwrites it in the buffer.
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0 ||
      mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) {
    return false;
  }
  const ssize_t length = mnl_socket_recvfrom(socket.get(), buffer, sizeof buffer);
  // An acknowledgement without error yields MNL_CB_STOP, which is 0. A kernel error, such as no
  // matching connection, yields -1 and so false.
  return length > 0 &&
         mnl_cb_run(buffer, static_cast<std::size_t>(length), 1,
                    mnl_socket_get_portid(socket.get()), nullptr, nullptr) >= MNL_CB_STOP;
}

}  // namespace vantry
