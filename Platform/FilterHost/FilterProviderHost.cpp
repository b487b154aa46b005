#include "Platform/FilterHost/FilterProviderHost.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <limits>
#include <thread>

#include "VantryCore/Overloaded.hpp"

namespace vantry {
namespace {

std::uint64_t clampedCount(std::int64_t count) {
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::uint64_t outboundSize(const SourcedFlow& sourced) {
  std::uint64_t total = 0;
  for (const auto& write : sourced.outboundWrites) {
    total += write.size();
  }
  return total;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

FilterProviderHost::FilterProviderHost(FilterProvider& provider,
                                       std::filesystem::path storeDirectory,
                                       std::shared_ptr<LogSink> logSink)
    : provider_(provider),
      file_(std::move(storeDirectory)),
      logger_("vantry.platform", "filter-host", std::move(logSink)) {
  provider_.attachSettingsApplier(
      [this](FilterSettings settings, FilterProvider::ApplyCompletion completion) {
        applySettings(settings, std::move(completion));
      });
}

FilterProviderHost::~FilterProviderHost() {
  watcher_.reset();
  bool wasStarted = false;
  {
    std::lock_guard lock(settingsMutex_);
    wasStarted = started_;
  }
  if (wasStarted) {
    stop(FilterStopReason::providerDisabled);
  }
  provider_.attachSettingsApplier(nullptr);
}

std::optional<FilterError> FilterProviderHost::start() {
  {
    std::lock_guard lock(deliveryMutex_);
    auto reading = file_.read();
    if (auto* error = std::get_if<FilterError>(&reading)) {
      return *error;
    }
    enabled_ = std::get<StoredFilterConfiguration>(reading).isEnabled;
    provider_.deliverFilterConfiguration(
        std::get<StoredFilterConfiguration>(reading).providerConfiguration);
    ++deliveries_;
  }
  if (!watcher_) {
    watcher_ = std::make_unique<ConfigurationFileWatcher>(file_.directory(),
                                                          [this] { deliverStoredConfiguration(); });
  }
  {
    std::lock_guard lock(settingsMutex_);
    started_ = true;
  }
  std::promise<std::optional<FilterError>> answer;
  provider_.startFilter([&answer](std::optional<FilterError> error) { answer.set_value(error); });
  auto error = answer.get_future().get();
  if (error) {
    std::lock_guard lock(settingsMutex_);
    started_ = false;
    return error;
  }
  filtering_ = true;
  return std::nullopt;
}

void FilterProviderHost::stop(FilterStopReason reason) {
  filtering_ = false;
  {
    std::lock_guard lock(settingsMutex_);
    started_ = false;
  }
  std::promise<void> done;
  provider_.stopFilter(reason, [&done] { done.set_value(); });
  done.get_future().wait();
}

void FilterProviderHost::deliverStoredConfiguration() {
  std::lock_guard lock(deliveryMutex_);
  auto reading = file_.read();
  if (auto* error = std::get_if<FilterError>(&reading)) {
    logger_.error(fmt::format("configuration not delivered: {}", error->localizedDescription));
    return;
  }
  enabled_ = std::get<StoredFilterConfiguration>(reading).isEnabled;
  provider_.deliverFilterConfiguration(
      std::get<StoredFilterConfiguration>(reading).providerConfiguration);
  ++deliveries_;
}

void FilterProviderHost::deliver(std::optional<FilterProviderConfiguration> configuration) {
  std::lock_guard lock(deliveryMutex_);
  provider_.deliverFilterConfiguration(std::move(configuration));
  ++deliveries_;
}

FilterProviderHost::NewFlowHandling FilterProviderHost::newFlowHandling() const {
  const auto settings = appliedSettings();
  if (!isFiltering() || !settings || settings->defaultAction == FilterAction::allow) {
    return NewFlowHandling::allow;
  }
  if (settings->defaultAction != FilterAction::filterData) {
    return NewFlowHandling::drop;
  }
  return NewFlowHandling::provider;
}

NewFlowVerdict FilterProviderHost::newFlow(const FilterFlow& flow) {
  switch (newFlowHandling()) {
    case NewFlowHandling::allow:
      return NewFlowVerdict::allow();
    case NewFlowHandling::drop:
      return NewFlowVerdict::drop();
    case NewFlowHandling::provider:
      break;
  }
  return provider_.handleNewFlow(flow);
}

DataVerdict FilterProviderHost::outboundData(const FilterFlow& flow, std::uint64_t offset,
                                             std::span<const std::uint8_t> bytes) {
  // A filter stopped or switched off under way: the system lets the rest through.
  if (!isFiltering()) {
    return DataVerdict::allow();
  }
  return provider_.handleOutboundData(flow, offset, bytes);
}

DataVerdict FilterProviderHost::outboundDataComplete(const FilterFlow& flow) {
  if (!isFiltering()) {
    return DataVerdict::allow();
  }
  return provider_.handleOutboundDataComplete(flow);
}

std::optional<FilterSettings> FilterProviderHost::appliedSettings() const {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

void FilterProviderHost::failNextApply(FilterError error) {
  std::lock_guard lock(settingsMutex_);
  nextApplyFault_ = std::move(error);
}

void FilterProviderHost::applySettings(FilterSettings settings,
                                       FilterProvider::ApplyCompletion completion) {
  std::optional<FilterError> error;
  {
    std::lock_guard lock(settingsMutex_);
    if (!started_) {
      error = FilterError{"The filter is not running."};
    } else if (settings.defaultAction == FilterAction::invalid) {
      error = FilterError{"The filter settings have no valid default action."};
    } else if (nextApplyFault_) {
      error = std::exchange(nextApplyFault_, std::nullopt);
    } else {
      settings_ = settings;
    }
  }
  completion(error);
}

std::vector<FlowTrace> FilterProviderHost::run(FlowSource& source, unsigned threads) {
  std::mutex tracesMutex;
  std::vector<std::pair<std::size_t, FlowTrace>> traces;  // guarded by tracesMutex
  std::atomic<std::size_t> taken = 0;
  std::mutex sourceMutex;  // keeps the order of `taken` and of the source's connections equal
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < std::max(threads, 1u); ++worker) {
    workers.emplace_back([&] {
      while (true) {
        std::optional<SourcedFlow> sourced;
        std::size_t index = 0;
        {
          std::lock_guard lock(sourceMutex);
          sourced = source.next();
          index = taken++;
        }
        if (!sourced) {
          return;
        }
        FlowTrace trace = runFlow(*sourced);
        std::lock_guard lock(tracesMutex);
        traces.emplace_back(index, std::move(trace));
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  std::sort(traces.begin(), traces.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FlowTrace> ordered;
  ordered.reserve(traces.size());
  for (auto& [index, trace] : traces) {
    ordered.push_back(std::move(trace));
  }
  return ordered;
}

FlowTrace FilterProviderHost::runFlow(const SourcedFlow& sourced) {
  FlowTrace trace;
  trace.identifier = sourced.flow->identifier;
  trace.newFlowVerdict = NewFlowVerdict::allow();
  const std::uint64_t total = outboundSize(sourced);
  const auto handling = newFlowHandling();
  if (handling == NewFlowHandling::allow) {
    trace.outcome = FlowTrace::Outcome::allowed;
    trace.passedBytes = total;
    return trace;
  }
  if (handling == NewFlowHandling::drop) {
    trace.newFlowVerdict = NewFlowVerdict::drop();
    trace.outcome = FlowTrace::Outcome::dropped;
    return trace;
  }
  trace.newFlowVerdict = provider_.handleNewFlow(*sourced.flow);
  std::visit(Overloaded{
                 [&](const NewFlowVerdict::Allow&) {
                   trace.outcome = FlowTrace::Outcome::allowed;
                   trace.passedBytes = total;
                 },
                 [&](const NewFlowVerdict::Drop&) { trace.outcome = FlowTrace::Outcome::dropped; },
                 [&](const NewFlowVerdict::FilterData& data) {
                   if (!data.filterOutbound) {
                     trace.outcome = FlowTrace::Outcome::allowed;
                     trace.passedBytes = total;
                     return;
                   }
                   runOutbound(sourced, data.peekOutboundBytes, trace);
                 },
             },
             trace.newFlowVerdict.value);
  return trace;
}

void FilterProviderHost::runOutbound(const SourcedFlow& sourced, std::int64_t peekBytes,
                                     FlowTrace& trace) {
  const FilterFlow& flow = *sourced.flow;
  Bytes stream;
  std::uint64_t offset = 0;  // every byte before it is passed
  std::uint64_t peek = clampedCount(peekBytes);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shown;  // the range given last

  // Gives the provider the bytes its last verdict asked to see, as far as they have been
  // written; true once the flow's inspection has ended. As with a live source, a look that asks
  // for more from the same offset waits until all of it is written, unless no more will come.
  auto deliver = [&](bool writesEnded) -> bool {
    while (isFiltering()) {
      const std::uint64_t asked = saturatingAdd(offset, peek);
      const std::uint64_t end = std::min<std::uint64_t>(stream.size(), asked);
      if (end <= offset) {
        return false;
      }
      if (shown && shown->first == offset &&
          (shown->second >= end || (end < asked && !writesEnded))) {
        return false;
      }
      const std::span<const std::uint8_t> bytes(stream.data() + offset, end - offset);
      const DataVerdict verdict = provider_.handleOutboundData(flow, offset, bytes);
      trace.outboundCalls.push_back({offset, bytes.size(), verdict});
      shown = std::pair(offset, end);
      if (std::holds_alternative<DataVerdict::Allow>(verdict.value)) {
        trace.outcome = FlowTrace::Outcome::allowed;
        return true;
      }
      if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
        trace.outcome = FlowTrace::Outcome::dropped;
        return true;
      }
      const auto& passAndPeek = std::get<DataVerdict::PassAndPeek>(verdict.value);
      offset = saturatingAdd(offset, clampedCount(passAndPeek.passBytes));
      peek = clampedCount(passAndPeek.peekBytes);
    }
    // The filter stopped under way: the system lets the rest through.
    trace.outcome = FlowTrace::Outcome::allowed;
    return true;
  };

  bool ended = false;
  for (const auto& write : sourced.outboundWrites) {
    stream.insert(stream.end(), write.begin(), write.end());
    if ((ended = deliver(false))) {
      break;
    }
  }
  if (!ended) {
    ended = deliver(true);
  }
  if (!ended && sourced.closesOutbound && isFiltering()) {
    trace.outboundCompleteVerdict = provider_.handleOutboundDataComplete(flow);
    trace.outcome = std::holds_alternative<DataVerdict::Drop>(trace.outboundCompleteVerdict->value)
                        ? FlowTrace::Outcome::dropped
                        : FlowTrace::Outcome::allowed;
  } else if (!ended && !isFiltering()) {
    trace.outcome = FlowTrace::Outcome::allowed;
  }
  trace.passedBytes = trace.outcome == FlowTrace::Outcome::allowed
                          ? outboundSize(sourced)
                          : std::min<std::uint64_t>(offset, stream.size());
}

}  // namespace vantry
