#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vantry {

// How the rules hand a packet to the queue: nft's own queue statement where the kernel has it,
// else the NFQUEUE target through iptables-nft (in a chain of our own in its mangle tables),
// with the same behaviour.
enum class QueueForm { nftables, iptables };

// What becomes of a new connection while no filter reads the queue (killed, until it is
// started again): it passes unjudged (open), or its packets are dropped (closed), so that its
// client sends them again and the filter, once back, judges them.
enum class FailMode { open, closed };

// The queues the rules send new flows to, `count` of them (a power of two, at most
// flowMarks::maxQueues): `first`, then from `first + 2` on, since `first + 1` takes the DNS
// answers. A flow's packets all go to one of them.
struct FlowQueues {
  std::uint16_t first = 7350;
  std::size_t count = 1;

  std::uint16_t number(std::size_t index) const;
  std::uint16_t answers() const { return static_cast<std::uint16_t>(first + 1); }
};

// The filter's rules in this network namespace: one table of its own (`inet vantrykey`) on the
// output path, loaded in one transaction and removed with this object; no other rule is touched.
//
// Loopback, the filter's own marked traffic and reply-direction packets (answers of local
// servers, and the resets the rules send) pass. A connection with a decision is decided by its
// mark. Any other UDP packet, and any other TCP segment with data or with SYN, FIN or RST, goes
// to the flow's queue (a bare ACK tells the filter nothing), which the kernel bypasses while no
// process has bound it when the rules fail open. A packet that comes back from the queue with a
// decision gives it to its connection in a later chain, where a refused TCP connection is reset
// and other refused packets are dropped. On the input path, the answers to the machine's DNS
// queries over UDP go to the answers queue (`first + 1`), always bypassed while unbound (a missed
// answer only leaves a flow to be judged by its server name), so that the filter learns the
// names of addresses.
class NetfilterRules {
 public:
  // Replaces any rules an earlier run left behind; an error text when neither form loads.
  static std::variant<std::unique_ptr<NetfilterRules>, std::string> load(FlowQueues queues,
                                                                         FailMode failMode);
  // Removes the rules that a filter which did not end cleanly left in this network namespace.
  // A process without the right to change them (CAP_NET_ADMIN) cannot see them either, and
  // touches nothing.
  enum class Removal { removed, noneLeft, notPermitted };
  static Removal removeLeftBehind();
  NetfilterRules(const NetfilterRules&) = delete;
  NetfilterRules& operator=(const NetfilterRules&) = delete;
  ~NetfilterRules();

  // Reloads the rules to fail as `failMode`, replacing the queueing ones in one transaction (one
  // per address family in the iptables form); an error text when they cannot be, with the old
  // ones still in force.
  std::optional<std::string> failWith(FailMode failMode);

  QueueForm form() const { return form_; }
  FailMode failMode() const { return failMode_; }

 private:
  NetfilterRules(QueueForm form, FlowQueues queues, FailMode failMode)
      : form_(form), queues_(queues), failMode_(failMode) {}

  QueueForm form_;
  FlowQueues queues_;
  FailMode failMode_;
};

}  // namespace vantry
