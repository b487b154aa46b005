#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "Platform/Log/Logger.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryStore/EditingStore.hpp"
#include "Vantrykey/Activation/ExtensionActivation.hpp"
#include "Vantrykey/FilterStatus.hpp"
#include "Vantrykey/OneShot.hpp"
#include "Vantrykey/StoredState.hpp"
#include "Vantrykey/TelemetryChannel.hpp"

namespace vantry {

// The application's one owner of the blocking state as the content filter sees it. The state
// lives in the filter configuration; the model reads it, applies edits strictly one at a time
// through its serial chain, writes each changed state back and derives the filter's status.
// Main thread only.
class VantryModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(vantry::StoredState stored READ stored NOTIFY storedChanged)
  Q_PROPERTY(vantry::ActivationStatus activation READ activation NOTIFY activationStatusChanged)
  Q_PROPERTY(std::optional<std::string> lastFailure READ lastFailure NOTIFY lastFailureChanged)
  Q_PROPERTY(vantry::FilterStatus filterStatus READ filterStatus NOTIFY filterStatusChanged)

 public:
  using Stored = StoredState;
  using Operation = std::function<QCoro::Task<>()>;

  // `editing` is the same store where its keeper applies the edits itself (the store service),
  // else none.
  VantryModel(FilterConfigurationStore& store, EditingStore* editing,
              SystemExtensionManager& extensionManager, TelemetryChannel telemetry = {},
              std::shared_ptr<LogSink> logSink = systemLogSink(), QObject* parent = nullptr);

  // Once, when the application has finished launching: follows configuration changes, loads,
  // and activates the filter extension.
  void start();

  const StoredState& stored() const { return stored_; }
  const ActivationStatus& activation() const { return activation_; }
  const std::optional<std::string>& lastFailure() const { return lastFailure_; }
  FilterStatus filterStatus() const { return FilterStatus::of(activation_, stored_); }
  // Whether the system service keeps the state: the way to the filter's switch goes through it.
  bool keptBySystemService() const { return store_.keptBySystemService(); }

  // Appends the operation to the serial chain and returns at once. Operations run one after
  // another in the order enqueued, each after the previous one has completed; none is dropped,
  // merged or stopped by an earlier one's failure.
  void enqueue(Operation operation);

  // Applies the edit to the freshly loaded state and saves it; true only when a changed state
  // was saved. `proof` is the phone's signed request an unlock goes with, for a keeper that
  // checks it again. Runs only inside the chain.
  QCoro::Task<bool> commit(Edit edit, std::optional<SignedChange> proof = std::nullopt);

  // Commits the edit through the chain, after everything queued before it, and gives the result.
  QCoro::Task<bool> perform(Edit edit, std::optional<SignedChange> proof = std::nullopt);

  // Re-reads the configuration store into stored. Runs only inside the chain.
  QCoro::Task<> load();

  // Reads the state out of the already loaded store and updates stored; none when no filter
  // configuration exists.
  std::optional<VantryState> readStoredState(const FilterConfigurationStore& store);

  // Shows the message to the user and logs it as an error.
  void fail(std::string message);

  // What the extension's activation reports.
  void activationChanged(ActivationStatus status);

  // Creates the filter configuration on first install. Runs only inside the chain.
  QCoro::Task<> enableFilterIfNeeded();

 signals:
  void storedChanged();
  void activationStatusChanged();
  void lastFailureChanged();
  // Told whenever stored or activation changes.
  void filterStatusChanged();

 private:
  void setStored(StoredState stored);
  void setActivation(ActivationStatus activation);
  void setLastFailure(std::optional<std::string> lastFailure);
  QCoro::Task<bool> failCommit(std::string description, bool isReported);
  QCoro::Task<> commitInto(Edit edit, std::optional<SignedChange> proof, OneShot<bool> result);

  FilterConfigurationStore& store_;
  EditingStore* editing_;
  SystemExtensionManager& extensionManager_;
  TelemetryChannel telemetry_;
  std::shared_ptr<LogSink> logSink_;

  StoredState stored_;
  ActivationStatus activation_;
  std::optional<std::string> lastFailure_;
  Logger logger_;
  std::shared_ptr<QCoro::Task<>> tail_;
  std::shared_ptr<ExtensionActivation> activator_;
  Observation configurationObserver_;
  bool hasReportedCorruption_ = false;
  // The description of the stored record's fault when the last read found it corrupt.
  std::optional<std::string> unreadableRecord_;
  // The state of the last readable record (or of its absence) in this run.
  std::optional<VantryState> lastReadState_;
};

}  // namespace vantry
