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
#include "Platform/Posix/UniqueFd.hpp"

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
// beyond it.
//
// New flows are spread over several queues by their source port, every packet of a flow on the
// same one, each queue with its flows read by a thread of its own, since carrying a released
// packet on through the network stack is most of the work; DNS answers have a thread too. The
// flow calls of one connection come from one thread.
class NetfilterFlowSource {
 public:
  struct Settings {
    std::uint16_t queueNumber = 7350;  // the first flow queue; the next one takes DNS answers
    std::size_t flowQueues = defaultFlowQueues();  // a power of two, up to flowMarks::maxQueues
    QueuedFlows::Limits limits;                    // `flows` for all the queues together
    std::size_t dnsNames = 16384;
  };
  // One queue per core, up to four: eight connected no faster than four here.
  static std::size_t defaultFlowQueues();

  NetfilterFlowSource(Settings settings, LiveFlows& flows,
                      std::shared_ptr<LogSink> logSink = systemLogSink());
  NetfilterFlowSource(const NetfilterFlowSource&) = delete;
  NetfilterFlowSource& operator=(const NetfilterFlowSource&) = delete;
  // Removes the rules, judges what is still queued and unbinds the queues.
  ~NetfilterFlowSource();

  // Binds the queues and loads the rules, to fail as the last stateChanged() said (open unless
  // told); an error text when either fails.
  std::optional<std::string> start();

  // The filter's state changed, and with it the fail mode: the flows it still inspects are
  // judged again soon after, each on its flows' thread, and those it refuses now are cut at
  // once, their local sockets closed where the kernel can destroy sockets; then the rules are
  // reloaded where the fail mode changed. Safe from any thread.
  void stateChanged(FailMode failMode);

 private:
  // A queue of new flows, the flows it holds and the thread that reads it.
  struct FlowQueue {
    FlowQueue(LiveFlows& live, QueuedFlows::Limits limits, DnsNames& names);

    std::unique_ptr<NetfilterQueue> queue;
    QueuedFlows flows;                       // used only by its thread
    const UniqueFd changedDescriptor;        // written on each state change
    FailMode overflowMode = FailMode::open;  // what the queue was last told to do when full
    std::thread server;
  };

  void serveFlows(FlowQueue& queue);
  void serveAnswers();
  void learnNames(const QueuedPacket& answer);
  void judgeAgain(FlowQueue& queue);
  // Refuses flows that no queued packet carries the refusal for.
  void refuse(const std::vector<FlowTuple>& tuples, std::string_view why);
  // Reloads the rules where the fail mode changed; the fail mode they have.
  FailMode applyFailMode();

  const Settings settings_;
  DnsNames names_;
  const Logger logger_;
  std::vector<std::unique_ptr<FlowQueue>> queues_;
  std::unique_ptr<NetfilterQueue> answers_;
  std::atomic<FailMode> failMode_ = FailMode::open;
  std::mutex rulesMutex_;                  // held while the rules change or go
  std::unique_ptr<NetfilterRules> rules_;  // guarded by rulesMutex_ once the servers run
  UniqueFd stopDescriptor_;                // readable for every server once written
  std::thread answersServer_;
};

}  // namespace vantry
