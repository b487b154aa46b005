#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
// and such flows are judged by their TLS server name alone. While the filter does not run
// (stopped, or killed), the rules are gone or the queue is bypassed: connections pass. The flow
// calls come from one thread of its own.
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
  // Removes the rules, decides what is still held and unbinds the queue.
  ~NetfilterFlowSource();

  // Binds the queues and loads the rules; an error text when either fails.
  std::optional<std::string> start();

 private:
  void serve(int stopDescriptor);
  void learnNames(const QueuedPacket& answer);

  const Settings settings_;
  DnsNames names_;     // used only by the serving thread
  QueuedFlows flows_;  // used only by the serving thread
  const Logger logger_;
  std::unique_ptr<NetfilterQueue> queue_;
  std::unique_ptr<NetfilterQueue> answers_;
  std::unique_ptr<NetfilterRules> rules_;
  int stopDescriptor_ = -1;
  std::thread server_;
};

}  // namespace vantry
