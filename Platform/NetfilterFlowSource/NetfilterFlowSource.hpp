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
// leave the kernel. While the filter does not run (stopped, or killed), the rules are gone or the
// queue is bypassed: connections pass. The flow calls come from one thread of its own.
class NetfilterFlowSource {
 public:
  struct Settings {
    std::uint16_t queueNumber = 7350;
    QueuedFlows::Limits limits;
  };

  NetfilterFlowSource(Settings settings, LiveFlows& flows,
                      std::shared_ptr<LogSink> logSink = systemLogSink());
  NetfilterFlowSource(const NetfilterFlowSource&) = delete;
  NetfilterFlowSource& operator=(const NetfilterFlowSource&) = delete;
  // Removes the rules, decides what is still held and unbinds the queue.
  ~NetfilterFlowSource();

  // Binds the queue and loads the rules; an error text when either fails.
  std::optional<std::string> start();
  // How the loaded rules queue, once started.
  std::optional<QueueForm> queueForm() const;

 private:
  void serve(int stopDescriptor);

  const Settings settings_;
  QueuedFlows flows_;  // used only by the serving thread
  const Logger logger_;
  std::unique_ptr<NetfilterQueue> queue_;
  std::unique_ptr<NetfilterRules> rules_;
  int stopDescriptor_ = -1;
  std::thread server_;
};

}  // namespace vantry
