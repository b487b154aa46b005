/*
 * Answers the platform's calls on flows and keeps, per flow, what judging its later data needs. A
 * new flow goes to the encrypted-DNS guard first and then to FlowStep; the result is allow, drop
 * or a request to see outbound bytes. Flows still under inspection have an entry in a sharded
 * table, which later chunks update or erase. The policy starts fail-closed and is replaced as the
 * configuration is reloaded, so a watched flow meets the current state at its next chunk. Stopping
 * ends the observation before both tables are emptied.
 */
#include "VantryFilter/FilterDataProvider.hpp"

#include <fmt/format.h>

#include "VantryCore/StateRecord.hpp"

namespace vantry {
namespace {

// The host is a view of the flow's own text, so the facts must not outlive the flow they describe.
struct FlowFacts {
  std::optional<std::string_view> host;
  Transport transport = Transport::other;
  std::optional<std::uint16_t> remotePort;
};

// A flow that is not a socket flow yields no host, no port and Transport::other, which no
// encrypted-DNS rule matches.
FlowFacts describe(const FilterFlow& flow) {
  const auto* socket = dynamic_cast<const FilterSocketFlow*>(&flow);
  if (!socket) {
    return {};
  }
  FlowFacts facts;
  if (socket->remoteHostname) {
    facts.host = *socket->remoteHostname;
  }
  facts.transport = socket->socketProtocol == 17  ? Transport::udp
                    : socket->socketProtocol == 6 ? Transport::tcp
                                                  : Transport::other;
  if (socket->remoteFlowEndpoint) {
    // Any other kind of endpoint leaves the port empty, so rules that compare ports do not apply
    // to the flow.
    if (const auto* endpoint = std::get_if<HostPortEndpoint>(&*socket->remoteFlowEndpoint)) {
      facts.remotePort = endpoint->port;
    }
  }
  return facts;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Asks for outbound data only; `bytes` is how much of it to show at the first look.
NewFlowVerdict outboundPeek(std::int64_t bytes) {
  return NewFlowVerdict::filterData(false, 0, true, bytes);
}

}  // namespace

// The guard keeps a reference to flowLog_, which therefore has to be constructed before it and
// outlive it. The policy and the state log are shared pointers, because the configuration observer
// holds them too.
FilterDataProvider::FilterDataProvider(ProcessServices services, std::shared_ptr<LogSink> logSink,
                                       EncryptedDnsRules encryptedDns)
    : policy_(std::make_shared<Policy>(VantryState::failClosed())),
      services_(services),
      flowLog_(subsystem, "flow", logSink),
      stateLog_(std::make_shared<const Logger>(subsystem, "state", logSink)),
      encryptedDns_(std::move(encryptedDns), flowLog_) {}

void FilterDataProvider::startFilter(StartCompletion completionHandler) {
  // The handler holds the policy, not the provider, and reloads from the provider it is given.
  auto observation = observeFilterConfiguration(
      [policy = policy_, hasReadState = hasReadState_, stateLog = stateLog_,
       listener = stateListener_](const FilterProvider& provider) {
        // The policy is reloaded before the listener is told, so a listener that reads the state
        // finds the new one.
        reload(provider, *policy, *hasReadState, *stateLog);
        // The callback runs with this mutex held. onStateChange thus waits for a running callback,
        // and a callback must not call onStateChange itself, as that takes the same mutex.
        std::lock_guard lock(listener->mutex);
        if (listener->changed) {
          listener->changed();
        }
      },
      true);
  {
    std::lock_guard lock(observationMutex_);
    configurationObservation_ = std::move(observation);
  }
  // Unlike the observer above, this handler uses the provider itself, which has to live until
  // apply has answered. The caller's handler gets the result whether or not there was an error.
  apply(
      FilterSettings{FilterAction::filterData},
      [this, completionHandler = std::move(completionHandler)](std::optional<FilterError> error) {
        if (error) {
          flowLog_.error(fmt::format("startFilter: apply failed: {}", error->localizedDescription));
        } else {
          flowLog_.log("startFilter: settings applied, defaultAction=filterData");
        }
        completionHandler(error);
      });
}

// Replaces the earlier callback; an empty function turns the notice off.
void FilterDataProvider::onStateChange(std::function<void()> changed) {
  std::lock_guard lock(stateListener_->mutex);
  stateListener_->changed = std::move(changed);
}

void FilterDataProvider::stopFilter(FilterStopReason reason, StopCompletion completionHandler) {
  std::optional<Observation> observation;
  {
    std::lock_guard lock(observationMutex_);
    // Taken out under the mutex and invalidated after it is released, so invalidate does not run
    // with it held. A second stop finds nothing left to invalidate.
    observation = std::exchange(configurationObservation_, std::nullopt);
  }
  if (observation) {
    observation->invalidate();
  }
  // A judgement of outbound data running meanwhile finds its entry gone afterwards and does not
  // put it back.
  for (auto& shard : *flowShards_) {
    std::lock_guard lock(shard.mutex);
    shard.flows.clear();
  }
  encryptedDns_.forgetAll();
  flowLog_.log(fmt::format("stopFilter: reason={}", static_cast<long>(reason)));
  completionHandler();
}

// Gets all it changes as parameters, because the observer that calls it holds no provider. For
// example, a damaged record at the first reading puts reading.state() in force; the same damage
// after a good reading leaves the policy untouched.
void FilterDataProvider::reload(const FilterProvider& provider, Policy& policy,
                                std::atomic<bool>& hasReadState, const Logger& stateLog) {
  const auto configuration = provider.filterConfiguration();
  // No configuration at all is read the same way as one without a vendor configuration.
  const StateRecord::Reading reading =
      StateRecord::read(configuration ? configuration->vendorConfiguration : std::nullopt);
  const auto* corruption = reading.corruption();
  // A damaged record tells nothing about the state the user set. Like a configuration that
  // cannot be read at all, it leaves the last state read in force; only a filter that has read
  // none yet enforces the fail-closed one.
  const bool keepsLastState = corruption && hasReadState.load();
  // Holds the state in force after this reload, whichever way it was chosen, so the log line below
  // reports what is enforced and not what was stored.
  const VantryState state = keepsLastState ? policy.state() : reading.state();
  if (!keepsLastState) {
    policy.replace(state);
  }
  // An absent record counts as read too: if a damaged one follows it, the state taken from the
  // absent one stays in force.
  if (!corruption) {
    hasReadState.store(true);
  }
  const char* from = "stored";
  if (corruption) {
    from = "corrupt";
    stateLog.error(
        fmt::format("stored state unreadable, {}: {}",
                    keepsLastState ? "keeping the last state read" : "enforcing locked defaults",
                    corruption->description()));
  } else if (reading.isAbsent()) {
    from = "absent";
  }
  stateLog.log(fmt::format("state from={} locked={} agents={} domains={}", from,
                           boolText(state.lock().isLocked()), boolText(state.blocksAgents()),
                           state.blocklist().size()));
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const FilterFlow& flow) {
  const VantryState& state = policy_->state();
  const FlowFacts facts = describe(flow);
  // A flow the guard answers for gets no entry in this table; its later chunks are answered from
  // the guard's own.
  if (auto verdict =
          encryptedDns_.newFlow(flow, facts.host, facts.transport, facts.remotePort, state)) {
    return *verdict;
  }
  const FlowStep step = FlowStep::newFlow(facts.host, facts.transport, facts.remotePort, state);
  if (std::holds_alternative<FlowStep::Allow>(step.value)) {
    return NewFlowVerdict::allow();
  }
  // Stored before the verdict is returned, so the flow's first outbound chunk finds its entry.
  if (auto continuation = step.continuation()) {
    FlowShard& shard = shardOf(flow.identifier);
    std::lock_guard lock(shard.mutex);
    shard.flows.insert_or_assign(flow.identifier, std::move(*continuation));
  }
  if (const auto* peek = std::get_if<FlowStep::PeekHello>(&step.value)) {
    return outboundPeek(static_cast<std::int64_t>(peek->totalBytes));
  }
  if (std::holds_alternative<FlowStep::PeekInitial>(step.value)) {
    return outboundPeek(InspectedFlow::datagramPeekBytes);
  }
  // With the other kinds handled above, Enforce is what remains. std::get throws on anything else,
  // so a new kind of step needs its own branch before this line.
  const auto& enforce = std::get<FlowStep::Enforce>(step.value);
  switch (decide(enforce.enforcement, enforce.subject, flow, state)) {
    case FlowOutcome::allow:
      return NewFlowVerdict::allow();
    case FlowOutcome::drop:
      return NewFlowVerdict::drop();
    case FlowOutcome::watch:
      break;
  }
  logWatch(flow, enforce.subject);
  return outboundPeek(InspectedFlow::newFlowPeekBytes);
}

DataVerdict FilterDataProvider::handleOutboundData(const FilterFlow& flow,
                                                   std::uint64_t readBytesStartOffset,
                                                   std::span<const std::uint8_t> readBytes) {
  const VantryState& state = policy_->state();
  if (auto verdict = encryptedDns_.outboundData(flow, readBytesStartOffset, readBytes, state)) {
    return *verdict;
  }
  // datagram answers while the flow still awaits its QUIC Initial. A UDP flow past that point,
  // such as a watched one, goes on below like a stream.
  if (describe(flow).transport == Transport::udp) {
    if (auto verdict = datagram(flow, readBytes, state)) {
      return *verdict;
    }
  }
  FlowShard& shard = shardOf(flow.identifier);
  // The flow is judged outside the shard's lock: a judgement walks the blocklist, and a thread
  // that finds the lock taken sleeps in the kernel, which costs many judgements. A flow's calls
  // come one after another, so only a completion or a stop can change its entry meanwhile.
  std::optional<InspectedFlow> before;
  {
    std::lock_guard lock(shard.mutex);
    const auto entry = shard.flows.find(flow.identifier);
    if (entry == shard.flows.end()) {
      // Without an entry there is nothing left to judge: the flow was allowed earlier, or a
      // completion or a stop removed it.
      return DataVerdict::allow();
    }
    // Copied and not moved, because the entry stays in the table during the judgement and the copy
    // is compared with the outcome below.
    before = entry->second;
  }
  if (auto verdict =
          encryptedDns_.helloVerdict(flow, *before, readBytesStartOffset, readBytes, state)) {
    // From here on the flow is dropped or followed by the guard, so this table must not hold it as
    // well.
    std::lock_guard lock(shard.mutex);
    shard.flows.erase(flow.identifier);
    return *verdict;
  }
  const FlowStep step = before->outbound(readBytes, readBytesStartOffset, state);
  // The lock is taken again only if something changed; a watched flow that stays watched skips it.
  // An empty continuation differs from `before`, which is set here, and so leads to the erase.
  if (auto continuation = step.continuation(); continuation != before) {
    std::lock_guard lock(shard.mutex);
    // A completion or a stop that removed the entry meanwhile wins: the flow is not brought back.
    if (const auto entry = shard.flows.find(flow.identifier); entry != shard.flows.end()) {
      if (continuation) {
        entry->second = std::move(*continuation);
      } else {
        shard.flows.erase(entry);
      }
    }
  }
  if (const auto* peek = std::get_if<FlowStep::PeekHello>(&step.value)) {
    // Nothing passes until the hello can be judged whole. With 200 bytes shown of a 600-byte
    // hello, none pass and 600 are asked for, so the next look starts at the same first byte.
    return DataVerdict::passAndPeek(0, static_cast<std::int64_t>(peek->totalBytes));
  }
  if (std::holds_alternative<FlowStep::Allow>(step.value)) {
    return DataVerdict::allow();
  }
  const auto& enforce = std::get<FlowStep::Enforce>(step.value);
  if (auto verdict = decidedData(enforce, flow, state)) {
    return *verdict;
  }
  // Logs only when watching begins or its subject changes, not at each chunk of a flow already
  // watched.
  if (*before != InspectedFlow::watching(enforce.subject)) {
    logWatch(flow, enforce.subject);
  }
  return DataVerdict::passAndPeek(static_cast<std::int64_t>(readBytes.size()),
                                  InspectedFlow::watchPeekBytes);
}

// Judges a datagram of a flow whose QUIC Initial is still being read. Returns nullopt for a flow
// that has no entry or is in another phase, and the caller then carries on with it.
std::optional<DataVerdict> FilterDataProvider::datagram(const FilterFlow& flow,
                                                        std::span<const std::uint8_t> bytes,
                                                        const VantryState& state) {
  FlowShard& shard = shardOf(flow.identifier);
  // The reader is moved out, not copied, and back: it may hold a ClientHello's first Initials.
  // As for a stream, only a completion or a stop can change the entry meanwhile.
  std::optional<InspectedFlow::AwaitingInitial> awaiting;
  {
    std::lock_guard lock(shard.mutex);
    const auto entry = shard.flows.find(flow.identifier);
    if (entry == shard.flows.end()) {
      return std::nullopt;
    }
    auto* inspected = std::get_if<InspectedFlow::AwaitingInitial>(&entry->second.value);
    if (!inspected) {
      return std::nullopt;
    }
    // The entry left in the table now holds a moved-from reader. The block that takes the lock
    // again has to overwrite or erase it, and must do so before any verdict is returned.
    awaiting = std::move(*inspected);
  }
  const QuicInitialRead read = awaiting->reader.add(bytes);
  std::optional<DataVerdict> refused;
  if (const auto* found = std::get_if<QuicInitialRead::ServerName>(&read.value)) {
    refused =
        encryptedDns_.serverNameVerdict(flow, found->name, Transport::udp, bytes.size(), state);
  }
  // If the guard has answered, the blocklist is not asked: the allow step only settles the table,
  // and the guard's verdict is what is returned.
  const FlowStep step =
      refused ? FlowStep::allow() : InspectedFlow::afterInitial(read, awaiting->host, state);
  {
    std::lock_guard lock(shard.mutex);
    if (const auto entry = shard.flows.find(flow.identifier); entry != shard.flows.end()) {
      if (std::holds_alternative<FlowStep::PeekInitial>(step.value)) {
        // Puts the reader back with this datagram added, so a hello spread over several datagrams
        // can be completed.
        entry->second = InspectedFlow{std::move(*awaiting)};
      } else if (auto continuation = step.continuation()) {
        entry->second = std::move(*continuation);
      } else {
        shard.flows.erase(entry);
      }
    }
  }
  if (refused) {
    return refused;
  }
  // A datagram cannot wait: each one passes until the name is known.
  if (std::holds_alternative<FlowStep::PeekInitial>(step.value)) {
    return DataVerdict::passAndPeek(static_cast<std::int64_t>(bytes.size()),
                                    InspectedFlow::datagramPeekBytes);
  }
  if (std::holds_alternative<FlowStep::Allow>(step.value)) {
    return DataVerdict::allow();
  }
  const auto& enforce = std::get<FlowStep::Enforce>(step.value);
  if (auto verdict = decidedData(enforce, flow, state)) {
    return *verdict;
  }
  // Needs no check for a change, unlike the stream path: the flow was awaiting its Initial until
  // now, so watching starts here.
  logWatch(flow, enforce.subject);
  return DataVerdict::passAndPeek(static_cast<std::int64_t>(bytes.size()),
                                  InspectedFlow::watchPeekBytes);
}

// Settles a flow that has sent all its outbound data. Its entries leave both tables whatever the
// verdict, and an entry whose hello never became complete may still be refused.
DataVerdict FilterDataProvider::handleOutboundDataComplete(const FilterFlow& flow) {
  std::optional<InspectedFlow> inspected;
  {
    FlowShard& shard = shardOf(flow.identifier);
    std::lock_guard lock(shard.mutex);
    if (const auto entry = shard.flows.find(flow.identifier); entry != shard.flows.end()) {
      inspected = std::move(entry->second);
      shard.flows.erase(entry);
    }
  }
  encryptedDns_.forget(flow.identifier);
  const VantryState& state = policy_->state();
  if (inspected && inspected->refusedUnfinished(state)) {
    // Logged here directly, because decide needs a subject and an unfinished hello has given none.
    flowLog_.log(fmt::format("decision flow={} hello=unfinished verdict=drop locked=true agents={}",
                             flow.identifier.uuidString(), boolText(state.blocksAgents())));
    return DataVerdict::drop();
  }
  return DataVerdict::allow();
}

// The new-flow verdicts ask for outbound data only, so there is nothing to judge in this
// direction.
DataVerdict FilterDataProvider::handleInboundData(const FilterFlow&, std::uint64_t,
                                                  std::span<const std::uint8_t>) {
  return DataVerdict::allow();
}

DataVerdict FilterDataProvider::handleInboundDataComplete(const FilterFlow&) {
  return DataVerdict::allow();
}

// Lookups, updates and erasures all have to go through here, so that one identifier leads to one
// shard. The caller takes that shard's mutex.
FilterDataProvider::FlowShard& FilterDataProvider::shardOf(const FlowIdentifier& identifier) {
  return (*flowShards_)[std::hash<FlowIdentifier>{}(identifier) % flowShardCount];
}

// Settles an enforcement and logs the decision. Watching returns early without a decision line;
// the callers write a watch line for it.
FlowOutcome FilterDataProvider::decide(Enforcement enforcement, const FlowSubject& subject,
                                       const FilterFlow& flow, const VantryState& state) const {
  if (enforcement == Enforcement::watch) {
    return FlowOutcome::watch;
  }
  std::optional<FlowProcess> process;
  std::optional<Origin> origin;
  // The origin is worked out inside the callback, so the process is looked up only if the outcome
  // depends on it. Both variables live outside the callback because it returns a reference to one
  // and the log line reads both. A missing audit token or an unidentified process counts as a
  // non-GUI origin.
  const FlowOutcome result = outcome(enforcement, [&]() -> const Origin& {
    if (flow.sourceAppAuditToken) {
      process = FlowProcess::make(*flow.sourceAppAuditToken, services_);
    }
    origin = process ? process->origin : Origin::nonGUI(NonGUIReason::unidentified());
    return *origin;
  });
  // "nil" stands both for a process that was not looked up and for one that could not be
  // identified; the origin field tells them apart, reading origin=skipped in the first case.
  const std::string pid = process ? std::to_string(process->pid) : "nil";
  const std::string webKitCheck = process && process->webKitNetworkingStatus
                                      ? std::to_string(*process->webKitNetworkingStatus)
                                      : "nil";
  flowLog_.log(
      fmt::format("decision flow={} {} verdict={} locked={} agents={} pid={} "
                  "webKitCheck={} {}",
                  flow.identifier.uuidString(), subject.description(),
                  result == FlowOutcome::drop ? "drop" : "allow", boolText(state.lock().isLocked()),
                  boolText(state.blocksAgents()), pid, webKitCheck,
                  origin ? origin->description() : "origin=skipped"));
  return result;
}

// Nullopt means watch and leaves the rest to the caller, as the stream path and the datagram path
// differ in when they log it.
std::optional<DataVerdict> FilterDataProvider::decidedData(const FlowStep::Enforce& enforce,
                                                           const FilterFlow& flow,
                                                           const VantryState& state) const {
  switch (decide(enforce.enforcement, enforce.subject, flow, state)) {
    case FlowOutcome::allow:
      return DataVerdict::allow();
    case FlowOutcome::drop:
      return DataVerdict::drop();
    case FlowOutcome::watch:
      break;
  }
  return std::nullopt;
}

// Carries no verdict, since a watched flow passes for now; if it is cut later, decide writes a
// line of its own with the same flow identifier.
void FilterDataProvider::logWatch(const FilterFlow& flow, const FlowSubject& subject) const {
  flowLog_.log(
      fmt::format("watch flow={} {}", flow.identifier.uuidString(), subject.description()));
}

}  // namespace vantry
