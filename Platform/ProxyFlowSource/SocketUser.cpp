#include "Platform/ProxyFlowSource/SocketUser.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "Platform/Posix/UniqueFd.hpp"

namespace vantry {

namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// An address as the diagnostics write it for a socket of `family`: IPv4 in the first word,
// IPv6 in all four, an IPv4 address in an IPv6 socket mapped.
void putAddress(const asio::ip::address& address, int family, __be32 (&words)[4]) {
  if (family == AF_INET) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
    return;
  }
  const auto bytes =
      address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                      : address.to_v6().to_bytes();
  std::memcpy(words, bytes.data(), bytes.size());
}

// One channel to the kernel for each thread that asks, open until the thread ends: opening one
// for each question would cost as much as the question.
class DiagnosticsChannel {
 public:
  DiagnosticsChannel() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  int fd() const { return fd_.get(); }
  std::uint32_t nextSequence() { return ++sequence_; }

 private:
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

std::optional<uid_t> askKernel(int family, const asio::ip::tcp::endpoint& local,
                               const asio::ip::tcp::endpoint& remote) {
  thread_local DiagnosticsChannel channel;
  if (channel.fd() < 0) {
    return std::nullopt;
  }
  Request request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_seq = channel.nextSequence();
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  putAddress(local.address(), family, request.body.id.idiag_src);
  putAddress(remote.address(), family, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (::send(channel.fd(), &request, sizeof(request), 0) != sizeof(request)) {
    return std::nullopt;
  }
  // The kernel answers while it takes the request, so the answer is there when send returns:
  // reading never waits. An answer left from an earlier question has another sequence number.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  for (;;) {
    const ssize_t length = ::recv(channel.fd(), answer.data(), answer.size(), MSG_DONTWAIT);
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (length <= 0 || !NLMSG_OK(message, static_cast<unsigned>(length))) {
      return std::nullopt;
    }
    if (message->nlmsg_seq != request.header.nlmsg_seq) {
      continue;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(message))->idiag_uid;
  }
}

}  // namespace

std::optional<uid_t> socketUser(const asio::ip::tcp::endpoint& local,
                                const asio::ip::tcp::endpoint& remote) {
  const bool ipv4 = local.address().is_v4() && remote.address().is_v4();
  if (ipv4) {
    if (const auto user = askKernel(AF_INET, local, remote)) {
      return user;
    }
  }
  // An IPv6 socket may hold IPv4 ends, mapped.
  return askKernel(AF_INET6, local, remote);
}

}  // namespace vantry
