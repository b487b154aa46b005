#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace vantry {

// How the rules hand a packet to the queue: nft's own queue statement where the kernel has it,
// else the NFQUEUE target through iptables-nft (in a chain of our own in its mangle tables),
// with the same behaviour.
enum class QueueForm { nftables, iptables };

// The filter's rules in this network namespace: one table of its own (`inet vantrykey`) on the
// output path, loaded in one transaction and removed with this object; no other rule is touched.
//
// Loopback, the filter's own marked traffic and reply-direction packets (answers of local
// servers, and the resets the rules send) pass. A connection with a decision is decided by its
// mark. Any other UDP packet, and any other TCP segment with data or with SYN, FIN or RST, goes
// to the queue (a bare ACK tells the filter nothing), which the kernel bypasses while no
// process has bound it: with the filter gone, connections pass (fail open). A packet that comes
// back from the queue with a decision gives it to its connection in a later chain, where a
// refused TCP connection is reset and other refused packets are dropped. On the input path, the
// answers to the machine's DNS queries over UDP go to the next queue (`queue + 1`), bypassed
// alike, so that the filter learns the names of addresses.
class NetfilterRules {
 public:
  // Replaces any rules an earlier run left behind; an error text when neither form loads.
  static std::variant<std::unique_ptr<NetfilterRules>, std::string> load(std::uint16_t queue);
  NetfilterRules(const NetfilterRules&) = delete;
  NetfilterRules& operator=(const NetfilterRules&) = delete;
  ~NetfilterRules();

  QueueForm form() const { return form_; }

 private:
  explicit NetfilterRules(QueueForm form) : form_(form) {}

  QueueForm form_;
};

}  // namespace vantry
