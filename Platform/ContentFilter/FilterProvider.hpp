#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "Platform/ContentFilter/FilterError.hpp"
#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/ContentFilter/FilterProviderConfiguration.hpp"
#include "Platform/ContentFilter/FilterSettings.hpp"
#include "Platform/ContentFilter/FilterVerdicts.hpp"
#include "Platform/ContentFilter/Observation.hpp"

namespace vantry {

// Why the system stops a provider. The numbers are the system's own; logs show them as integers.
enum class FilterStopReason : long {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  providerDisabled = 5,
  configurationDisabled = 9,
  configurationRemoved = 10,
};

// The provider side of the content filter: the system (a FilterProviderHost here) makes one
// provider, starts and stops it, delivers its configuration and calls the flow operations.
//
// Threads. The flow operations are called on threads of the system's choosing, several at once;
// the calls of one flow come one after another. Start and stop may run on any thread, and their
// completions may be called on any thread, after the call has returned or from within it.
// Configuration handlers run on the system's configuration thread, one notification at a time.
class FilterProvider {
 public:
  using StartCompletion = std::function<void(std::optional<FilterError> error)>;
  using StopCompletion = std::function<void()>;
  using ApplyCompletion = std::function<void(std::optional<FilterError> error)>;
  using ConfigurationHandler = std::function<void(const FilterProvider& provider)>;

  FilterProvider() = default;
  FilterProvider(const FilterProvider&) = delete;
  FilterProvider& operator=(const FilterProvider&) = delete;
  virtual ~FilterProvider() = default;

  virtual void startFilter(StartCompletion completionHandler) = 0;
  virtual void stopFilter(FilterStopReason reason, StopCompletion completionHandler) = 0;

  virtual NewFlowVerdict handleNewFlow(const FilterFlow& flow) = 0;
  virtual DataVerdict handleOutboundData(const FilterFlow& flow, std::uint64_t readBytesStartOffset,
                                         std::span<const std::uint8_t> readBytes) = 0;
  virtual DataVerdict handleOutboundDataComplete(const FilterFlow& flow) = 0;
  virtual DataVerdict handleInboundData(const FilterFlow& flow, std::uint64_t readBytesStartOffset,
                                        std::span<const std::uint8_t> readBytes) = 0;
  virtual DataVerdict handleInboundDataComplete(const FilterFlow& flow) = 0;

  // The configuration the system delivered last (none before the first delivery).
  std::optional<FilterProviderConfiguration> filterConfiguration() const;

  // Calls `handler` after each delivery of the configuration, and also once at once when
  // `initial` is true (within this call, on the caller's thread). No delivery falls between the
  // registration and that first call, so none is missed; the handler must not observe again.
  Observation observeFilterConfiguration(ConfigurationHandler handler, bool initial);

  // Asks the system to filter with these settings; the completion is called exactly once.
  void apply(FilterSettings settings, ApplyCompletion completionHandler);

 private:
  friend class FilterProviderHost;
  friend class FilterSystemHooks;  // tests and benchmarks only
  using SettingsApplier = std::function<void(FilterSettings, ApplyCompletion)>;

  // Host side: the system's answer to `apply`, and the delivery of a configuration.
  void attachSettingsApplier(SettingsApplier applier);
  void deliverFilterConfiguration(std::optional<FilterProviderConfiguration> configuration);

  // One delivery, or one registration with its initial call, at a time: so observers see the
  // configurations in the order delivered.
  std::mutex deliveryMutex_;
  mutable std::mutex mutex_;
  std::optional<FilterProviderConfiguration> filterConfiguration_;  // guarded by mutex_
  SettingsApplier settingsApplier_;                                 // guarded by mutex_
  ObserverList<const FilterProvider&> configurationObservers_;
};

}  // namespace vantry
