/*
 * Talks to one kernel packet queue over a single netlink socket: it binds and configures the
 * queue, turns arriving messages into packets for a handler, and sends verdicts back by packet id.
 * Configuration finishes before the object is handed out, and borrows the receive buffer for its
 * requests and replies. Later calls share the socket but build outgoing messages in storage of
 * their own, so verdicts can be sent without disturbing packets being read.
 */
#include "Platform/NetfilterFlowSource/NetfilterQueue.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace vantry {
namespace {

// Room for a whole 64 KiB packet and its attributes.
constexpr std::size_t bufferSize = 0xffff + 4096;
// Room for the verdicts of one send.
constexpr std::size_t sendBufferSize = 16384;
// Packets the kernel may hold for us before it lets further ones through unjudged.
constexpr std::uint32_t queueLength = 4096;
// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr int receiveBufferBytes = 8 << 20;
// Messages read per receive(), so that a busy queue still leaves its reader time for time-outs.
constexpr int messagesPerReceive = 256;
// Messages read per system call, each into a buffer of its own.
constexpr std::size_t messagesPerCall = 8;

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string lastError(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

std::variant<std::unique_ptr<NetfilterQueue>, std::string> NetfilterQueue::open(
    std::uint16_t number) {
  mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
  if (!socket) {
    return lastError("netfilter queue socket");
  }
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // The text is built before the close, which may overwrite errno.
    auto error = lastError("netfilter queue bind");
    mnl_socket_close(socket);
    return error;
  }
  // From here the object owns the socket, so a failed configure() closes it through the
  // destructor.
  std::unique_ptr<NetfilterQueue> queue(new NetfilterQueue(socket, number));
  if (auto error = queue->configure()) {
    return *error;
  }
  return queue;
}

// The socket must already be bound, since binding is what gives it the port id read here. The
// receive buffer takes 8 slots of 69631 bytes, 557048 in all.
NetfilterQueue::NetfilterQueue(mnl_socket* socket, std::uint16_t number)
    : socket_(socket),
      number_(number),
      portId_(mnl_socket_get_portid(socket)),
      buffer_(bufferSize * messagesPerCall),
      sendBuffer_(sendBufferSize) {}

NetfilterQueue::~NetfilterQueue() { mnl_socket_close(socket_); }

int NetfilterQueue::descriptor() const { return mnl_socket_get_fd(socket_); }

std::optional<std::string> NetfilterQueue::configure() {
  // Each setting is acknowledged, so that a queue bound by another process is reported here.
  auto request = [this](auto fill) -> std::optional<std::string> {
    nlmsghdr* message = nfq_nlmsg_put(buffer_.data(), NFQNL_MSG_CONFIG, number_);
    message->nlmsg_flags |= NLM_F_ACK;
    fill(message);
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
      return lastError("netfilter queue configuration");
    }
    const ssize_t length = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    // Sequence 0 turns off sequence checking. An acknowledgement that carries an error makes
    // mnl_cb_run return a negative value with errno set, which lastError then reads.
    if (length < 0 || mnl_cb_run(buffer_.data(), static_cast<std::size_t>(length), 0, portId_,
                                 nullptr, nullptr) < 0) {
      return lastError(fmt::format("netfilter queue {}", number_));
    }
    return std::nullopt;
  };
  if (auto error = request(
          [](nlmsghdr* message) { nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND); })) {
    return error;
  }
  if (auto error = request([](nlmsghdr* message) {
        nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xffff);
        nfq_nlmsg_cfg_put_qmaxlen(message, queueLength);
        // Whole offloaded segments (no copy cut into pieces), and an overflowing queue lets
        // packets through.
        const std::uint32_t flags = NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN;
        mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(flags));
        mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(flags));
      })) {
    return error;
  }
  // Without this option, messages lost to a full socket buffer would surface as ENOBUFS, which
  // receive() would report as a failed socket.
  int on = 1;
  mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &on, sizeof on);
  int size = receiveBufferBytes;
  // The FORCE variant may exceed the system's limit for receive buffers. The result is not
  // checked, so a refusal leaves the earlier size in place.
  setsockopt(descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return std::nullopt;
}

std::optional<std::string> NetfilterQueue::receive(
    const std::function<void(const QueuedPacket&)>& handle) {
  // libmnl takes a plain function pointer, so the lambda captures nothing and the handler travels
  // through the context pointer.
  auto callback = [](const nlmsghdr* message, void* context) -> int {
    nlattr* attributes[NFQA_MAX + 1] = {};
    // Without a packet header there is no id to give a verdict on, so the message is skipped and
    // the rest of the datagram still read.
    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) {
      return MNL_CB_OK;
    }
    const auto* header =
        static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    QueuedPacket packet;
    packet.id = ntohl(header->packet_id);
    if (attributes[NFQA_MARK]) {
      packet.mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]));
    }
    if (attributes[NFQA_PAYLOAD]) {
      // The span points into buffer_, which the next batch overwrites: a handler that needs the
      // bytes after it returns must copy them.
      packet.bytes = std::span<const std::uint8_t>(
          static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
          mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]));
    }
    (*static_cast<const std::function<void(const QueuedPacket&)>*>(context))(packet);
    return MNL_CB_OK;
  };
  iovec pieces[messagesPerCall];
  mmsghdr messages[messagesPerCall];
  // Full batches of 8 reach the bound of 256 after 32 system calls.
  for (int received = 0; received < messagesPerReceive;) {
    for (std::size_t index = 0; index < messagesPerCall; ++index) {
      // Slots lie end to end: index 2 starts at byte 139262.
      pieces[index] = {buffer_.data() + index * bufferSize, bufferSize};
      messages[index] = {};
      messages[index].msg_hdr.msg_iov = &pieces[index];
      messages[index].msg_hdr.msg_iovlen = 1;
    }
    const int count = recvmmsg(descriptor(), messages, messagesPerCall, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      // An empty socket or an interrupting signal is no failure; the caller simply waits on the
      // descriptor again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return std::nullopt;
      }
      return lastError("netfilter queue receive");
    }
    for (int index = 0; index < count; ++index) {
      mnl_cb_run(pieces[index].iov_base, messages[index].msg_len, 0, portId_, callback,
                 const_cast<std::function<void(const QueuedPacket&)>*>(&handle));
    }
    received += count;
    // Fewer than asked for: the socket held no more.
    if (count < static_cast<int>(messagesPerCall)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void NetfilterQueue::setOverflowPasses(bool passes) {
  char message[128];
  nlmsghdr* header = nfq_nlmsg_put(message, NFQNL_MSG_CONFIG, number_);
  mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(passes ? NFQA_CFG_F_FAIL_OPEN : 0));
  // The mask names the flags to change, so the GSO setting from configure() stays as it is. No
  // acknowledgement is asked for, so success sends nothing back.
  mnl_attr_put_u32(header, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
  mnl_socket_sendto(socket_, header, header->nlmsg_len);
}

void NetfilterQueue::send(std::span<const PacketVerdict> verdicts) {
  // The kernel takes the messages of one send one after another, as if sent alone.
  constexpr std::size_t room = 256;
  std::size_t length = 0;
  for (const auto& verdict : verdicts) {
    // One verdict needs at most 40 bytes (20 of headers, 12 for the verdict, 8 for the mark), well
    // within the 256 reserved. Accepted packets alone are flushed after 404 messages, when 16160 +
    // 256 exceeds 16384.
    if (length + room > sendBuffer_.size()) {
      mnl_socket_sendto(socket_, sendBuffer_.data(), length);
      length = 0;
    }
    nlmsghdr* header = nfq_nlmsg_put(sendBuffer_.data() + length, NFQNL_MSG_VERDICT, number_);
    nfq_nlmsg_verdict_put(header, static_cast<int>(verdict.id),
                          verdict.accept ? NF_ACCEPT : NF_DROP);
    // A dropped packet goes no further, so no later rule could read its mark.
    if (verdict.accept) {
      nfq_nlmsg_verdict_put_mark(header, verdict.mark);
    }
    // Netlink expects each message to start on a 4-byte boundary.
    length += NLMSG_ALIGN(header->nlmsg_len);
  }
  // Sends the last, partly filled batch; an empty list of verdicts makes no system call.
  if (length > 0) {
    mnl_socket_sendto(socket_, sendBuffer_.data(), length);
  }
}

}  // namespace vantry
