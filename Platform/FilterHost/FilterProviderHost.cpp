/*
 * Stands between one provider and the connections it judges, keeping the provider supplied with
 * the stored configuration. start() delivers that configuration, watches its source for changes,
 * then starts the provider and blocks until it answers. The provider hands back its settings
 * through the applier attached in the constructor, and these, with the filtering_ and enabled_
 * flags, decide whether a new connection is allowed, dropped or passed on. Deliveries are
 * serialized by deliveryMutex_, while settingsMutex_ covers started_ and settings_.
 */
#include "Platform/FilterHost/FilterProviderHost.hpp"

#include <fmt/format.h>

#include "Platform/ContentFilter/FileConfigurationSource.hpp"
#include "Platform/FilterHost/AwaitCompletion.hpp"

namespace vantry {

FilterProviderHost::FilterProviderHost(FilterProvider& provider,
                                       std::filesystem::path storeDirectory,
                                       std::shared_ptr<LogSink> logSink)
    : FilterProviderHost(provider,
                         std::make_unique<FileConfigurationSource>(std::move(storeDirectory)),
                         nullptr, std::move(logSink)) {}

FilterProviderHost::FilterProviderHost(FilterProvider& provider, ConfigurationSource& source,
                                       std::shared_ptr<LogSink> logSink)
    : FilterProviderHost(provider, nullptr, &source, std::move(logSink)) {}

// Callers give exactly one of `ownSource` and `source`. source_ may refer into ownSource_, so
// ownSource_ has to stay declared before it, as members are initialized in declaration order.
FilterProviderHost::FilterProviderHost(FilterProvider& provider,
                                       std::unique_ptr<ConfigurationSource> ownSource,
                                       ConfigurationSource* source,
                                       std::shared_ptr<LogSink> logSink)
    : provider_(provider),
      ownSource_(std::move(ownSource)),
      source_(source ? *source : *ownSource_),
      logger_("vantry.platform", "filter-host", std::move(logSink)) {
  provider_.attachSettingsApplier(
      [this](FilterSettings settings, FilterProvider::ApplyCompletion completion) {
        applySettings(settings, std::move(completion));
      });
}

FilterProviderHost::~FilterProviderHost() {
  changes_.invalidate();
  bool wasStarted = false;
  {
    // The lock ends with this block because stop() takes the same non-recursive mutex.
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
    // Held across both the read and the delivery, so that a change arriving meanwhile cannot have
    // its newer configuration overwritten by this older reading.
    std::lock_guard lock(deliveryMutex_);
    auto reading = source_.read();
    if (auto* error = std::get_if<FilterError>(&reading)) {
      return *error;
    }
    enabled_ = std::get<StoredFilterConfiguration>(reading).isEnabled;
    provider_.deliverFilterConfiguration(
        std::get<StoredFilterConfiguration>(reading).providerConfiguration);
    ++deliveries_;
  }
  // stop() leaves the watch in place, so a later start() reuses it instead of subscribing twice.
  if (!changes_.isValid()) {
    changes_ = source_.observeChanges([this] { deliverStoredConfiguration(); });
  }
  {
    std::lock_guard lock(settingsMutex_);
    // Set before startFilter because applySettings refuses settings while this is false, and the
    // provider may apply them during its start.
    started_ = true;
  }
  const auto error = awaitCompletion<std::optional<FilterError>>(
      [this](auto completion) { provider_.startFilter(std::move(completion)); });
  if (error) {
    std::lock_guard lock(settingsMutex_);
    started_ = false;
    return error;
  }
  // Set only after a start without error; until then new connections are allowed without asking
  // the provider.
  filtering_ = true;
  return std::nullopt;
}

void FilterProviderHost::stop(FilterStopReason reason) {
  // Cleared before the wait below, so connections stop being handed to the provider while it shuts
  // down.
  filtering_ = false;
  {
    std::lock_guard lock(settingsMutex_);
    started_ = false;
  }
  awaitCompletion(
      [this, reason](auto completion) { provider_.stopFilter(reason, std::move(completion)); });
}

void FilterProviderHost::deliverStoredConfiguration() {
  std::lock_guard lock(deliveryMutex_);
  auto reading = source_.read();
  // A failed reading leaves enabled_, the provider's configuration and the delivery count as they
  // were.
  if (auto* error = std::get_if<FilterError>(&reading)) {
    logger_.error(fmt::format("configuration not delivered: {}", error->localizedDescription));
    return;
  }
  enabled_ = std::get<StoredFilterConfiguration>(reading).isEnabled;
  provider_.deliverFilterConfiguration(
      std::get<StoredFilterConfiguration>(reading).providerConfiguration);
  ++deliveries_;
}

FilterProviderHost::NewFlowHandling FilterProviderHost::newFlowHandling() const {
  const auto settings = appliedSettings();
  // While filtering, settings of filterData lead to the provider, allow to allow, and any other
  // action to drop. Before any settings are applied, connections are allowed.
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

void FilterProviderHost::applySettings(FilterSettings settings,
                                       FilterProvider::ApplyCompletion completion) {
  std::optional<FilterError> error;
  {
    std::lock_guard lock(settingsMutex_);
    if (!started_) {
      error = FilterError{"The filter is not running."};
    } else if (settings.defaultAction == FilterAction::invalid) {
      error = FilterError{"The filter settings have no valid default action."};
    } else {
      settings_ = settings;
    }
  }
  // Called after the lock is released, so the completion may itself call appliedSettings() without
  // deadlock.
  completion(error);
}

}  // namespace vantry
