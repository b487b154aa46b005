#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/ContentFilter/ConfigurationSource.hpp"
#include "Platform/ContentFilter/FilterProvider.hpp"
#include "Platform/FilterHost/LiveFlows.hpp"
#include "Platform/Log/Logger.hpp"

namespace vantry {

// Plays the system's part for one provider: delivers the stored configuration (at once and after
// every change of its source: the store's file, which any process may save, or the store service
// of this process), starts and stops the provider, answers its `apply`, and runs
// connections from a flow source through it, several at a time, honouring every verdict.
//
// Connections reach the provider only while it is started, the stored configuration says the
// filter is enabled, and its settings send them to it; otherwise the system itself decides them
// (no filter running: allowed). A configuration file that cannot be read is not delivered: the
// provider keeps the last one it was given.
//
// Connections come live, as a flow source carries them (`LiveFlows`).
class FilterProviderHost final : public LiveFlows {
 public:
  // On the configuration file in the store directory.
  FilterProviderHost(FilterProvider& provider, std::filesystem::path storeDirectory,
                     std::shared_ptr<LogSink> logSink = systemLogSink());
  // On another source, which must outlive the host.
  FilterProviderHost(FilterProvider& provider, ConfigurationSource& source,
                     std::shared_ptr<LogSink> logSink = systemLogSink());
  FilterProviderHost(const FilterProviderHost&) = delete;
  FilterProviderHost& operator=(const FilterProviderHost&) = delete;
  // Ends the configuration watch; a started provider is stopped with `providerDisabled`.
  ~FilterProviderHost() override;

  // Delivers the stored configuration, then starts the provider and waits for its completion.
  // An unreadable configuration file or the provider's own error is returned and nothing starts.
  std::optional<FilterError> start();
  void stop(FilterStopReason reason);

  NewFlowVerdict newFlow(const FilterFlow& flow) override;
  DataVerdict outboundData(const FilterFlow& flow, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes) override;
  DataVerdict outboundDataComplete(const FilterFlow& flow) override;

  // The settings the provider applied last.
  std::optional<FilterSettings> appliedSettings() const;

  // How many configurations were delivered so far.
  std::size_t deliveries() const { return deliveries_.load(); }

 private:
  FilterProviderHost(FilterProvider& provider, std::unique_ptr<ConfigurationSource> ownSource,
                     ConfigurationSource* source, std::shared_ptr<LogSink> logSink);
  void deliverStoredConfiguration();
  // What the system does with a new connection: decide it itself, or hand it to the provider.
  enum class NewFlowHandling { allow, drop, provider };
  NewFlowHandling newFlowHandling() const;
  // Whether a connection's later data still reaches the provider.
  bool isFiltering() const { return filtering_ && enabled_; }
  void applySettings(FilterSettings settings, FilterProvider::ApplyCompletion completion);

  FilterProvider& provider_;
  const std::unique_ptr<ConfigurationSource> ownSource_;  // the file's, where none is given
  ConfigurationSource& source_;
  const Logger logger_;

  std::mutex deliveryMutex_;  // one delivery at a time, in order

  mutable std::mutex settingsMutex_;
  bool started_ = false;                    // guarded by settingsMutex_
  std::optional<FilterSettings> settings_;  // guarded by settingsMutex_
  std::atomic<bool> filtering_ = false;     // started and its start completed without error
  std::atomic<bool> enabled_ = false;       // the delivered configuration's enabled flag
  std::atomic<std::size_t> deliveries_ = 0;

  Observation changes_;
};

}  // namespace vantry
