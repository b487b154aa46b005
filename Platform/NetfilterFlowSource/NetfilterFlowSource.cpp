/*
 * Feeds packets from netfilter queues to the flow filtering and sends the verdicts back. start()
 * binds the queues, loads the rules and starts a thread for each flow queue and one for DNS
 * answers, which fills the name table that the flow queues share. stateChanged() only stores the
 * fail mode and wakes the flow threads; each judges its own flows again and brings the rules and
 * its queue into line. The destructor removes the rules first, then stops the threads, then
 * unbinds the queues.
 */
#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// Each queue's share of the limits that bound all the flows together.
QueuedFlows::Limits perQueue(QueuedFlows::Limits limits, std::size_t queues) {
  // A limit of 1000 over 4 queues gives 250 each; a limit smaller than the number of queues would
  // divide to 0, so each keeps at least 1.
  limits.flows = std::max<std::size_t>(limits.flows / queues, 1);
  limits.copiedBytes = std::max<std::size_t>(limits.copiedBytes / queues, 1);
  return limits;
}

// Verdicts kept back while the packets already queued are read, to be sent together: one send
// for many saves a system call each, and the first waits for no more than this many more.
constexpr std::size_t verdictsPerSend = 32;

// How long `flows` may wait for packets before `expire` has work; -1 for ever.
int pollTimeout(const QueuedFlows& flows) {
  const auto deadline = flows.nextDeadline();
  if (!deadline) {
    return -1;
  }
  // Rounded up, since 0.4 ms cut to 0 would make poll spin until the deadline. A deadline already
  // past gives 0, because a negative wait would mean for ever.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - QueuedFlows::Clock::now());
  return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
}

}  // namespace

std::size_t NetfilterFlowSource::defaultFlowQueues() {
  // Three cores give 2 queues, six give 4; an unknown core count is reported as 0 and gives 1.
  return std::bit_floor(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
}

NetfilterFlowSource::FlowQueue::FlowQueue(LiveFlows& live, QueuedFlows::Limits limits,
                                          DnsNames& names)
    : flows(live, limits, names), changedDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetfilterFlowSource::NetfilterFlowSource(Settings settings, LiveFlows& flows,
                                         std::shared_ptr<LogSink> logSink)
    : settings_(settings),
      names_(settings.dnsNames),
      logger_("vantry.platform", "netfilter", std::move(logSink)) {
  // A setting of 6 becomes 4, 20 becomes 8, and 0 becomes 1.
  const std::size_t count =
      std::clamp<std::size_t>(std::bit_floor(settings.flowQueues), 1, flowMarks::maxQueues);
  for (std::size_t index = 0; index < count; ++index) {
    queues_.push_back(std::make_unique<FlowQueue>(flows, perQueue(settings.limits, count), names_));
  }
}

NetfilterFlowSource::~NetfilterFlowSource() {
  bool loaded = false;
  {
    // A flow thread may be reloading the rules at this moment. Once they are reset under the lock,
    // applyFailMode() finds none and loads nothing again.
    std::lock_guard lock(rulesMutex_);
    loaded = rules_ != nullptr;
    rules_.reset();
  }
  if (stopDescriptor_) {
    // The servers poll this counter but never read it, so a single write stays visible to each of
    // them.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stopDescriptor_.get(), &one, sizeof one);
    for (auto& queue : queues_) {
      if (queue->server.joinable()) {
        queue->server.join();
      }
    }
    if (answersServer_.joinable()) {
      answersServer_.join();
    }
    stopDescriptor_.reset();
  }
  // Only after the joins, since the threads use these queues without owning them.
  queues_.clear();
  answers_.reset();
  if (loaded) {
    logger_.log("netfilter rules removed");
  }
}

std::optional<std::string> NetfilterFlowSource::start() {
  const FlowQueues numbers{settings_.queueNumber, queues_.size()};
  // The queues are bound before any rule sends packets to them.
  auto unbindAll = [this] {
    for (auto& queue : queues_) {
      queue->queue.reset();
    }
    answers_.reset();
  };
  // The last round opens the answers queue: with 4 flow queues, indexes 0 to 3 are theirs and 4 is
  // for answers.
  for (std::size_t index = 0; index <= queues_.size(); ++index) {
    const bool answers = index == queues_.size();
    auto opened = NetfilterQueue::open(answers ? numbers.answers() : numbers.number(index));
    if (auto* error = std::get_if<std::string>(&opened)) {
      unbindAll();
      return *error;
    }
    (answers ? answers_ : queues_[index]->queue) =
        std::move(std::get<std::unique_ptr<NetfilterQueue>>(opened));
  }
  // Read once, so that the rules and the queues start with the same mode. A change that comes
  // later leaves its queue's changedDescriptor readable, and the thread picks it up when it
  // starts.
  const FailMode failMode = failMode_.load();
  auto loaded = NetfilterRules::load(numbers, failMode);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    unbindAll();
    return *error;
  }
  rules_ = std::move(std::get<std::unique_ptr<NetfilterRules>>(loaded));
  for (auto& queue : queues_) {
    queue->queue->setOverflowPasses(failMode == FailMode::open);
    queue->overflowMode = failMode;
  }
  logger_.log(fmt::format(
      "netfilter rules loaded: table=inet/vantrykey queue={} queues={} form={} fail={}",
      settings_.queueNumber, queues_.size(),
      rules_->form() == QueueForm::nftables ? "nft" : "iptables-nft", failModeName(failMode)));
  // Created only once nothing can fail with an error text any more: the destructor takes its
  // presence to mean that threads may need joining.
  stopDescriptor_.reset(eventfd(0, EFD_CLOEXEC));
  for (auto& queue : queues_) {
    queue->server = std::thread([this, &queue = *queue] { serveFlows(queue); });
  }
  answersServer_ = std::thread([this] { serveAnswers(); });
  return std::nullopt;
}

void NetfilterFlowSource::serveFlows(FlowQueue& queue) {
  NetfilterQueue& packets = *queue.queue;
  std::vector<PacketVerdict> verdicts;
  auto judge = [&](const QueuedPacket& packet) {
    const auto judged = queue.flows.packet(packet, QueuedFlows::Clock::now());
    verdicts.insert(verdicts.end(), judged.begin(), judged.end());
    // One packet may bring several verdicts, so a batch can exceed the bound: 31 kept back and 3
    // new ones send 34.
    if (verdicts.size() >= verdictsPerSend) {
      packets.send(verdicts);
      verdicts.clear();
    }
  };
  auto receive = [&] {
    auto error = packets.receive(judge);
    // Sends the remainder even after an error; kept until the next packet, these verdicts would
    // hold up packets already decided.
    packets.send(verdicts);
    verdicts.clear();
    return error;
  };
  while (true) {
    // Built anew each round, so after an interrupted poll every revents is still 0 and only the
    // expiry below runs.
    pollfd waits[3] = {{packets.descriptor(), POLLIN, 0},
                       {stopDescriptor_.get(), POLLIN, 0},
                       {queue.changedDescriptor.get(), POLLIN, 0}};
    if (poll(waits, 3, pollTimeout(queue.flows)) < 0 && errno != EINTR) {
      logger_.error(fmt::format("netfilter queue wait failed: {}", std::strerror(errno)));
      break;
    }
    if (waits[1].revents != 0) {
      break;
    }
    if (waits[0].revents != 0) {
      if (auto error = receive()) {
        logger_.error(*error);
      }
    }
    if (waits[2].revents != 0) {
      judgeAgain(queue);
    }
    // Runs on each wake-up, not just on a time-out, so steady traffic cannot put off a deadline.
    refuse(queue.flows.expire(QueuedFlows::Clock::now()), "with its look unfinished");
  }
  // The rules are gone, so nothing new arrives: judge what was queued meanwhile, since unbinding
  // the queue would drop it.
  receive();
}

void NetfilterFlowSource::serveAnswers() {
  auto learn = [&](const QueuedPacket& answer) { learnNames(answer); };
  while (true) {
    pollfd waits[2] = {{answers_->descriptor(), POLLIN, 0}, {stopDescriptor_.get(), POLLIN, 0}};
    // No time-out: answers have no deadlines, so only a packet or the stop wakes this thread.
    if (poll(waits, 2, -1) < 0 && errno != EINTR) {
      logger_.error(fmt::format("netfilter answers wait failed: {}", std::strerror(errno)));
      break;
    }
    if (waits[1].revents != 0) {
      break;
    }
    if (waits[0].revents != 0) {
      if (auto error = answers_->receive(learn)) {
        logger_.error(*error);
      }
    }
  }
  // Passes on the answers still queued, as serveFlows() does with its packets, before the queue is
  // unbound.
  answers_->receive(learn);
}

void NetfilterFlowSource::stateChanged(FailMode failMode) {
  // Stored before the wake-ups, so that a woken thread reads the new mode.
  failMode_.store(failMode);
  const std::uint64_t one = 1;
  for (auto& queue : queues_) {
    [[maybe_unused]] auto written = write(queue->changedDescriptor.get(), &one, sizeof one);
  }
}

void NetfilterFlowSource::judgeAgain(FlowQueue& queue) {
  std::uint64_t changes = 0;
  // Reading resets the counter, so several changes since the last round are handled as one. It
  // comes before the judging: a change during it makes the descriptor readable again and brings
  // another round.
  [[maybe_unused]] auto read = ::read(queue.changedDescriptor.get(), &changes, sizeof changes);
  refuse(queue.flows.judgeAgain(QueuedFlows::Clock::now()), "after a state change");
  // The first thread here reloads the rules; each tells its own queue, where the refusal of an
  // unknown flag would come back.
  const FailMode failMode = applyFailMode();
  // Compares with the mode the rules really have, so after a failed reload the queue keeps to the
  // rules rather than to the mode asked for.
  if (failMode != queue.overflowMode) {
    queue.queue->setOverflowPasses(failMode == FailMode::open);
    queue.overflowMode = failMode;
  }
}

void NetfilterFlowSource::refuse(const std::vector<FlowTuple>& tuples, std::string_view why) {
  for (const auto& tuple : tuples) {
    // Destroying the socket ends the connection for its program now, before it writes again;
    // its reset reaches the queue before the mark, so it goes on to the server. The mark makes
    // the rules refuse any later packet without asking the queue.
    const bool closed = destroyLocalSocket(tuple);
    // Tried whether or not the socket was closed: where the kernel cannot destroy sockets, the
    // mark alone stops the flow.
    const bool marked = markConnection(tuple, flowMarks::drop);
    logger_.log(fmt::format("refused {}: to={} port={} marked={} closed={}", why,
                            tuple.destinationText(), tuple.destinationPort, marked, closed));
  }
}

FailMode NetfilterFlowSource::applyFailMode() {
  const FailMode failMode = failMode_.load();
  std::lock_guard lock(rulesMutex_);
  // Threads that wait for the lock while the first one reloads find the mode already in place here
  // and leave.
  if (!rules_ || rules_->failMode() == failMode) {
    return rules_ ? rules_->failMode() : failMode;
  }
  if (auto error = rules_->failWith(failMode)) {
    logger_.error(
        fmt::format("netfilter rules not reloaded to fail {}: {}", failModeName(failMode), *error));
    // The stored mode still differs from the rules' own, so the next thread to come here tries the
    // reload again.
    return rules_->failMode();
  }
  logger_.log(fmt::format("netfilter rules reloaded: fail={}", failModeName(failMode)));
  return failMode;
}

void NetfilterFlowSource::learnNames(const QueuedPacket& answer) {
  if (const auto headers = parsePacket(answer.bytes)) {
    // Learned before the answer is released below, so the name is known by the time the program
    // can connect to the address.
    names_.learn(readDnsAnswers(headers->payload), DnsNames::Clock::now());
  }
  // An answer that does not parse is passed on too. Only the filter's nibble is cleared: mark
  // 0x00050012 leaves as 0x00000012.
  const PacketVerdict passes{answer.id, true, flowMarks::with(answer.mark, 0)};
  answers_->send({&passes, 1});
}

}  // namespace vantry
