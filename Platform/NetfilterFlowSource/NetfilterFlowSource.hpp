#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/NetfilterFlowSource/NetfilterRules.hpp"
#include "Platform/NetfilterFlowSource/QueuedFlows.hpp"

namespace vantry {

class NetfilterQueue;

// Every new outbound TCP and UDP connection of this network namespace (all programs, IPv4 and
// IPv6), taken from the output path through a netfilter queue and handed to the system's
// filtering; its verdicts are carried out in the kernel. Needs root (CAP_NET_ADMIN).
//
// A decided connection carries its decision in its connection mark, so its later packets never
// leave the kernel. The addresses in the DNS answers the machine receives over UDP name the
// flows to them; names resolved otherwise (DNS over HTTPS or TLS, a hosts file) are not seen,
// and such flows are judged by their TLS server name alone. Stopped, the filter takes its rules
// away: connections pass. Killed, it leaves them behind, and new connections fail as its fail
// mode says until it runs again: they pass unjudged (open), or their packets are dropped
// (closed), so that their clients send them again; a full queue does the same with the packets
// beyond it. The flow calls come from one thread of its own.
class NetfilterFlowSource {
 public:
  struct Settings {
    std::uint16_t queueNumber = 7350;  // and the next one, for DNS answers
    QueuedFlows::Limits limits;
    std::size_t dnsNames = 16384;
  };

  NetfilterFlowSource(Settings settings, LiveFlows& flows,
                      std::shared_ptr<LogSink> logSink = systemLogSink());
  NetfilterFlowSource(const NetfilterFlowSource&) = delete;
  NetfilterFlowSource& operator=(const NetfilterFlowSource&) = delete;
  // Removes the rules, judges what is still queued and unbinds the queue.
  ~NetfilterFlowSource();

  // Binds the queues and loads the rules, to fail as the last stateChanged() said (open unless
  // told); an error text when either fails.
  std::optional<std::string> start();

  // The filter's state changed, and with it the fail mode: the flows it still inspects are
  // judged again soon after, on the flows' thread, and those it refuses now are cut at once,
  // their local sockets closed where the kernel can destroy sockets; then the rules are
  // reloaded where the fail mode changed. Safe from any thread.
  void stateChanged(FailMode failMode);

 private:
  void serve(int stopDescriptor);
  void learnNames(const QueuedPacket& answer);
  void judgeAgain();
  // Refuses flows that no queued packet carries the refusal for.
  void refuse(const std::vector<FlowTuple>& tuples, std::string_view why);
  void applyFailMode();

  const Settings settings_;
  DnsNames names_;     // used only by the serving thread
  QueuedFlows flows_;  // used only by the serving thread
  const Logger logger_;
  std::unique_ptr<NetfilterQueue> queue_;
  std::unique_ptr<NetfilterQueue> answers_;
  std::atomic<FailMode> failMode_ = FailMode::open;
  std::mutex rulesMutex_;                  // held while the rules change or go
  std::unique_ptr<NetfilterRules> rules_;  // guarded by rulesMutex_ once the server runs
  int stopDescriptor_ = -1;
  const int changedDescriptor_;
  std::thread server_;
};

}  // namespace vantry
