#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/NetfilterFlowSource/ConnectionMark.hpp"
#include "Platform/NetfilterFlowSource/FlowMarks.hpp"
#include "Platform/NetfilterFlowSource/LocalSocket.hpp"
#include "Platform/NetfilterFlowSource/NetfilterQueue.hpp"

namespace vantry {

namespace {

const char* failModeName(FailMode failMode) {
  return failMode == FailMode::open ? "open" : "closed";
}

}  // namespace

NetfilterFlowSource::NetfilterFlowSource(Settings settings, LiveFlows& flows,
                                         std::shared_ptr<LogSink> logSink)
    : settings_(settings),
      names_(settings.dnsNames),
      flows_(flows, settings.limits, names_),
      logger_("vantry.platform", "netfilter", std::move(logSink)),
      changedDescriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetfilterFlowSource::~NetfilterFlowSource() {
  bool loaded = false;
  {
    std::lock_guard lock(rulesMutex_);
    loaded = rules_ != nullptr;
    rules_.reset();
  }
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stopDescriptor_, &one, sizeof one);
    server_.join();
  }
  if (stopDescriptor_ >= 0) {
    close(stopDescriptor_);
  }
  close(changedDescriptor_);
  queue_.reset();
  answers_.reset();
  if (loaded) {
    logger_.log("netfilter rules removed");
  }
}

std::optional<std::string> NetfilterFlowSource::start() {
  // The queues are bound before any rule sends packets to them.
  for (auto [queue, number] : {std::pair(&queue_, settings_.queueNumber),
                               std::pair(&answers_, std::uint16_t(settings_.queueNumber + 1))}) {
    auto opened = NetfilterQueue::open(number);
    if (auto* error = std::get_if<std::string>(&opened)) {
      queue_.reset();
      return *error;
    }
    *queue = std::move(std::get<std::unique_ptr<NetfilterQueue>>(opened));
  }
  const FailMode failMode = failMode_.load();
  auto loaded = NetfilterRules::load(settings_.queueNumber, failMode);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    queue_.reset();
    answers_.reset();
    return *error;
  }
  rules_ = std::move(std::get<std::unique_ptr<NetfilterRules>>(loaded));
  queue_->setOverflowPasses(failMode == FailMode::open);
  logger_.log(fmt::format("netfilter rules loaded: table=inet/vantrykey queue={} form={} fail={}",
                          settings_.queueNumber,
                          rules_->form() == QueueForm::nftables ? "nft" : "iptables-nft",
                          failModeName(failMode)));
  stopDescriptor_ = eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { serve(stopDescriptor_); });
  return std::nullopt;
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
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - QueuedFlows::Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    }
    pollfd waits[4] = {{queue_->descriptor(), POLLIN, 0},
                       {answers_->descriptor(), POLLIN, 0},
                       {stopDescriptor, POLLIN, 0},
                       {changedDescriptor_, POLLIN, 0}};
    if (poll(waits, 4, timeout) < 0 && errno != EINTR) {
      logger_.error(fmt::format("netfilter queue wait failed: {}", std::strerror(errno)));
      break;
    }
    if (waits[2].revents != 0) {
      break;
    }
    // Answers first: a program connects right after its answer arrives.
    if (waits[1].revents != 0) {
      if (auto error = answers_->receive([&](const QueuedPacket& answer) { learnNames(answer); })) {
        logger_.error(*error);
      }
    }
    if (waits[0].revents != 0) {
      auto error = queue_->receive([&](const QueuedPacket& packet) {
        sendAll(flows_.packet(packet, QueuedFlows::Clock::now()));
      });
      if (error) {
        logger_.error(*error);
      }
    }
    if (waits[3].revents != 0) {
      judgeAgain();
      applyFailMode();
    }
    refuse(flows_.expire(QueuedFlows::Clock::now()), "with its look unfinished");
  }
  // The rules are gone, so nothing new arrives: judge what was queued meanwhile, since unbinding
  // the queue would drop it.
  answers_->receive([&](const QueuedPacket& answer) { learnNames(answer); });
  queue_->receive([&](const QueuedPacket& packet) {
    sendAll(flows_.packet(packet, QueuedFlows::Clock::now()));
  });
}

void NetfilterFlowSource::stateChanged(FailMode failMode) {
  failMode_.store(failMode);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(changedDescriptor_, &one, sizeof one);
}

void NetfilterFlowSource::judgeAgain() {
  std::uint64_t changes = 0;
  [[maybe_unused]] auto read = ::read(changedDescriptor_, &changes, sizeof changes);
  refuse(flows_.judgeAgain(QueuedFlows::Clock::now()), "after a state change");
}

void NetfilterFlowSource::refuse(const std::vector<FlowTuple>& tuples, std::string_view why) {
  for (const auto& tuple : tuples) {
    // Destroying the socket ends the connection for its program now, before it writes again;
    // its reset reaches the queue before the mark, so it goes on to the server. The mark makes
    // the rules refuse any later packet without asking the queue.
    const bool closed = destroyLocalSocket(tuple);
    const bool marked = markConnection(tuple, flowMarks::drop);
    logger_.log(fmt::format("refused {}: to={} port={} marked={} closed={}", why,
                            tuple.destinationText(), tuple.destinationPort, marked, closed));
  }
}

void NetfilterFlowSource::applyFailMode() {
  const FailMode failMode = failMode_.load();
  std::lock_guard lock(rulesMutex_);
  if (!rules_ || rules_->failMode() == failMode) {
    return;
  }
  if (auto error = rules_->failWith(failMode)) {
    logger_.error(
        fmt::format("netfilter rules not reloaded to fail {}: {}", failModeName(failMode), *error));
    return;
  }
  queue_->setOverflowPasses(failMode == FailMode::open);
  logger_.log(fmt::format("netfilter rules reloaded: fail={}", failModeName(failMode)));
}

void NetfilterFlowSource::learnNames(const QueuedPacket& answer) {
  if (const auto headers = parsePacket(answer.bytes)) {
    names_.learn(readDnsAnswers(headers->payload), DnsNames::Clock::now());
  }
  answers_->send({answer.id, true, flowMarks::with(answer.mark, 0)});
}

}  // namespace vantry
