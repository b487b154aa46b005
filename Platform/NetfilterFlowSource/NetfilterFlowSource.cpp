#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Platform/NetfilterFlowSource/NetfilterQueue.hpp"

namespace vantry {

NetfilterFlowSource::NetfilterFlowSource(Settings settings, LiveFlows& flows,
                                         std::shared_ptr<LogSink> logSink)
    : settings_(settings),
      flows_(flows, settings.limits),
      logger_("vantry.platform", "netfilter", std::move(logSink)) {}

NetfilterFlowSource::~NetfilterFlowSource() {
  const bool loaded = rules_ != nullptr;
  rules_.reset();
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stopDescriptor_, &one, sizeof one);
    server_.join();
  }
  if (stopDescriptor_ >= 0) {
    close(stopDescriptor_);
  }
  queue_.reset();
  if (loaded) {
    logger_.log("netfilter rules removed");
  }
}

std::optional<std::string> NetfilterFlowSource::start() {
  // The queue is bound before any rule sends packets to it.
  auto opened = NetfilterQueue::open(settings_.queueNumber);
  if (auto* error = std::get_if<std::string>(&opened)) {
    return *error;
  }
  queue_ = std::move(std::get<std::unique_ptr<NetfilterQueue>>(opened));
  auto loaded = NetfilterRules::load(settings_.queueNumber);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    queue_.reset();
    return *error;
  }
  rules_ = std::move(std::get<std::unique_ptr<NetfilterRules>>(loaded));
  stopDescriptor_ = eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { serve(stopDescriptor_); });
  logger_.log(fmt::format("netfilter rules loaded: table=inet/vantrykey queue={} form={}",
                          settings_.queueNumber,
                          rules_->form() == QueueForm::nftables ? "nft" : "iptables-nft"));
  return std::nullopt;
}

std::optional<QueueForm> NetfilterFlowSource::queueForm() const {
  if (!rules_) {
    return std::nullopt;
  }
  return rules_->form();
}

void NetfilterFlowSource::serve(int stopDescriptor) {
  auto sendAll = [this](const std::vector<PacketVerdict>& verdicts) {
    for (const auto& verdict : verdicts) {
      queue_->send(verdict);
    }
  };
  while (true) {
    int timeout = -1;
    if (const auto deadline = flows_.nextDeadline()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - QueuedFlows::Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    }
    pollfd waits[2] = {{queue_->descriptor(), POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    if (poll(waits, 2, timeout) < 0 && errno != EINTR) {
      logger_.error(fmt::format("netfilter queue wait failed: {}", std::strerror(errno)));
      break;
    }
    if (waits[1].revents != 0) {
      break;
    }
    if (waits[0].revents != 0) {
      auto error = queue_->receive([&](const QueuedPacket& packet) {
        sendAll(flows_.packet(packet, QueuedFlows::Clock::now()));
      });
      if (error) {
        logger_.error(*error);
      }
    }
    sendAll(flows_.expire(QueuedFlows::Clock::now()));
  }
  // The rules are gone, so nothing new arrives: judge what was queued meanwhile, then end the
  // inspections that hold packets, since unbinding the queue would drop them.
  queue_->receive([&](const QueuedPacket& packet) {
    sendAll(flows_.packet(packet, QueuedFlows::Clock::now()));
  });
  sendAll(flows_.completeAll(QueuedFlows::Clock::now()));
}

}  // namespace vantry
