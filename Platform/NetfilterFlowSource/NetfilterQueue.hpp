#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Platform/NetfilterFlowSource/QueuedPacket.hpp"

struct mnl_socket;

namespace vantry {

// One netfilter queue of this network namespace, bound over netlink: the packets that the rules
// send to it, and the verdicts that release them. Should the queue overflow, the kernel lets
// packets through rather than drop them, until told otherwise.
class NetfilterQueue {
 public:
  // Binds queue `number`; an error text when it cannot (not root, or the queue is taken).
  static std::variant<std::unique_ptr<NetfilterQueue>, std::string> open(std::uint16_t number);
  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;
  // Unbinding makes the kernel drop what it still holds: give every verdict first.
  ~NetfilterQueue();

  // The socket to wait on for packets.
  int descriptor() const;
  // Hands the packets that have arrived to `handle`, several per system call (up to a bound, so
  // call again while the socket is readable), without waiting; an error text when the socket
  // fails.
  std::optional<std::string> receive(const std::function<void(const QueuedPacket&)>& handle);
  // Sends the verdicts, as many per system call as its buffer holds.
  void send(std::span<const PacketVerdict> verdicts);
  // Whether the kernel lets packets through unjudged (true) or drops them while the queue is
  // full. Call it where the packets are received: a refusal comes back among them, and is
  // ignored there.
  void setOverflowPasses(bool passes);

 private:
  NetfilterQueue(mnl_socket* socket, std::uint16_t number);
  std::optional<std::string> configure();

  mnl_socket* socket_;
  std::uint16_t number_;
  std::uint32_t portId_;
  std::vector<char> buffer_;
  std::vector<char> sendBuffer_;
};

}  // namespace vantry
