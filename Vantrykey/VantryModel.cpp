#include "Vantrykey/VantryModel.hpp"

#include <fmt/format.h>

#include <QPointer>

#include "VantryCore/StateRecord.hpp"
#include "Vantrykey/EditDescription.hpp"
#include "Vantrykey/MainThread.hpp"
#include "Vantrykey/SettingsPlace.hpp"
#include "Vantrykey/StoreOperations.hpp"

namespace vantry {
namespace {

constexpr auto notConfiguredDescription = "The filter is not set up yet.";

// One link of the serial chain: waits for its predecessor, then runs its operation from the
// event loop, so enqueueing never runs the operation inside the caller and a long run of quick
// operations does not nest ever deeper on the stack.
QCoro::Task<> runAfter(std::shared_ptr<QCoro::Task<>> predecessor,
                       VantryModel::Operation operation) {
  if (predecessor) {
    co_await *predecessor;  // links never end with an exception (see below)
    predecessor.reset();    // the chain holds only its tail
  }
  co_await NextTurn{};
  try {
    co_await operation();
  } catch (...) {
    // An operation that throws must not stop the operations after it.
  }
}

ProductEvent::FilterActivation activationEventStatus(ActivationStatus::Case status) {
  switch (status) {
    case ActivationStatus::Case::needsApproval:
      return ProductEvent::FilterActivation::needsApproval;
    case ActivationStatus::Case::needsReboot:
      return ProductEvent::FilterActivation::needsReboot;
    case ActivationStatus::Case::failed:
      return ProductEvent::FilterActivation::failed;
    default:
      return ProductEvent::FilterActivation::activated;
  }
}

}  // namespace

VantryModel::VantryModel(FilterConfigurationStore& store, EditingStore* editing,
                         SystemExtensionManager& extensionManager, TelemetryChannel telemetry,
                         std::shared_ptr<LogSink> logSink, QObject* parent)
    : QObject(parent),
      store_(store),
      editing_(editing),
      extensionManager_(extensionManager),
      telemetry_(std::move(telemetry)),
      logSink_(logSink),
      logger_("com.korvane.vantrykey", "app", std::move(logSink)) {}

void VantryModel::start() {
  configurationObserver_ = store_.observeConfigurationChanges([self = QPointer(this)] {
    postToMainThread([self] {
      if (self) {
        self->enqueue([model = self.data()] { return model->load(); });
      }
    });
  });
  enqueue([this] { return load(); });
  activator_ = std::make_shared<ExtensionActivation>(
      extensionManager_,
      [self = QPointer(this)](ActivationStatus status) {
        if (self) {
          self->activationChanged(std::move(status));
        }
      },
      logSink_);
  activator_->activate();
}

void VantryModel::enqueue(Operation operation) {
  tail_ = std::make_shared<QCoro::Task<>>(runAfter(std::move(tail_), std::move(operation)));
}

QCoro::Task<bool> VantryModel::commit(Edit edit, std::optional<SignedChange> proof) {
  // Awaits stay out of if conditions: g++ 12 mishandles the temporaries there.
  const auto loadError = co_await loadFromPreferences(store_);
  if (loadError) {
    co_return co_await failCommit(loadError->localizedDescription, true);
  }
  if (!store_.providerConfiguration()) {
    co_return co_await failCommit(notConfiguredDescription, false);
  }
  // Always the state just loaded, never the cached one: another process may have changed it.
  const auto current = readStoredState(store_);
  if (!current) {
    co_return co_await failCommit(notConfiguredDescription, false);
  }
  // Saving over a damaged record would replace whatever the user had stored with the state
  // shown in its place.
  if (unreadableRecord_) {
    // The service's file is root's: only the switch is left to the user.
    const bool byService = store_.keptBySystemService();
    co_return co_await failCommit(
        fmt::format("The stored state is unreadable ({}). Switch the filter off with {}{}.",
                    *unreadableRecord_,
                    SettingsPlace::switchFilterOff(byService).command.toStdString(),
                    byService ? "" : ", or repair the filter configuration file"),
        true);
  }
  auto applied = current->applying(edit);
  if (const auto* refusal = std::get_if<Refusal>(&applied)) {
    logger_.error(fmt::format("refused {}: {}", describe(edit), to_string(*refusal)));
    co_return false;
  }
  const auto& next = std::get<VantryState>(applied);
  if (next == *current) {
    co_return false;
  }
  auto configuration = *store_.providerConfiguration();
  configuration.vendorConfiguration =
      StateRecord::writing(next, std::move(configuration.vendorConfiguration));
  store_.setProviderConfiguration(std::move(configuration));
  // A keeper that applies edits itself is sent the edit, not the state.
  std::optional<FilterError> saveError;
  if (editing_) {
    saveError = co_await saveEdit(*editing_, edit, std::move(proof));
  } else {
    saveError = co_await saveToPreferences(store_);
  }
  if (saveError) {
    co_return co_await failCommit(saveError->localizedDescription, true);
  }
  // The state as the store keeps it now, not as applied here: a store service draws the
  // challenges itself, and the one it drew is the one the phone must sign.
  readStoredState(store_);
  setLastFailure(std::nullopt);
  logger_.log(fmt::format("saved {}", describe(edit)));
  if (std::holds_alternative<Edit::Lock>(edit.value)) {
    telemetry_.capture(ProductEvent::locked());
  }
  co_return true;
}

// The reload comes first, so the message it may clear is set afterwards and stays.
QCoro::Task<bool> VantryModel::failCommit(std::string description, bool isReported) {
  co_await load();
  fail("Could not save the change: " + description);
  if (isReported) {
    telemetry_.report(Failure::filterSaveFailed);
  }
  co_return false;
}

QCoro::Task<bool> VantryModel::perform(Edit edit, std::optional<SignedChange> proof) {
  OneShot<bool> result;
  enqueue([this, edit = std::move(edit), proof = std::move(proof), result] {
    return commitInto(edit, proof, result);
  });
  co_return co_await result;
}

QCoro::Task<> VantryModel::commitInto(Edit edit, std::optional<SignedChange> proof,
                                      OneShot<bool> result) {
  result.fulfil(co_await commit(std::move(edit), std::move(proof)));
}

QCoro::Task<> VantryModel::load() {
  const auto error = co_await loadFromPreferences(store_);
  if (error) {
    fail("Could not read the filter settings: " + error->localizedDescription);
    telemetry_.report(Failure::filterLoadFailed);
    co_return;
  }
  readStoredState(store_);
  setLastFailure(std::nullopt);
}

std::optional<VantryState> VantryModel::readStoredState(const FilterConfigurationStore& store) {
  const auto configuration = store.providerConfiguration();
  if (!configuration) {
    unreadableRecord_.reset();
    lastReadState_ = VantryState::initial();  // what the filter acts on without a configuration
    setStored(StoredState::absent());
    return std::nullopt;
  }
  const auto reading = StateRecord::read(configuration->vendorConfiguration);
  if (const auto* corruption = reading.corruption()) {
    unreadableRecord_ = corruption->description();
    // A damaged record tells nothing about the state the user set: like the filter, the model
    // keeps the last state it read, and shows the locked defaults only when it has read none.
    logger_.error(
        fmt::format("stored state unreadable, {}: {}",
                    lastReadState_ ? "keeping the last state read" : "showing locked defaults",
                    *unreadableRecord_));
    if (!hasReportedCorruption_) {
      hasReportedCorruption_ = true;
      telemetry_.report(Failure::storedStateCorrupt);
    }
  } else {
    unreadableRecord_.reset();
    lastReadState_ = reading.state();
  }
  VantryState state = lastReadState_.value_or(reading.state());
  setStored(StoredState::present(state, store.isEnabled()));
  return state;
}

void VantryModel::fail(std::string message) {
  logger_.error(message);
  setLastFailure(std::move(message));
}

void VantryModel::activationChanged(ActivationStatus status) {
  const auto which = status.which();
  setActivation(std::move(status));
  if (which == ActivationStatus::Case::pending) {
    return;
  }
  telemetry_.capture(ProductEvent::filterActivation(activationEventStatus(which)));
  if (which == ActivationStatus::Case::activated) {
    enqueue([this] { return enableFilterIfNeeded(); });
  } else if (which == ActivationStatus::Case::failed) {
    telemetry_.report(Failure::activationFailed);
  }
}

QCoro::Task<> VantryModel::enableFilterIfNeeded() {
  auto error = co_await loadFromPreferences(store_);
  if (!error) {
    if (store_.providerConfiguration()) {
      // Set up before: a filter the user switched off stays off.
      readStoredState(store_);
      co_return;
    }
    FilterProviderConfiguration configuration;
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    configuration.filterDataProviderBundleIdentifier = ExtensionActivation::filterBundleIdentifier;
    store_.setProviderConfiguration(std::move(configuration));
    store_.setLocalizedDescription("Vantrykey");
    store_.setEnabled(true);
    error = co_await saveToPreferences(store_);
  }
  if (error) {
    fail("Could not turn on the filter: " + error->localizedDescription);
    telemetry_.report(Failure::filterEnableFailed);
    co_return;
  }
  readStoredState(store_);
  setLastFailure(std::nullopt);
  logger_.log("filter enabled on first install");
}

void VantryModel::setStored(StoredState stored) {
  if (stored_ == stored) {
    return;
  }
  stored_ = std::move(stored);
  emit storedChanged();
  emit filterStatusChanged();
}

void VantryModel::setActivation(ActivationStatus activation) {
  if (activation_ == activation) {
    return;
  }
  activation_ = std::move(activation);
  emit activationStatusChanged();
  emit filterStatusChanged();
}

void VantryModel::setLastFailure(std::optional<std::string> lastFailure) {
  if (lastFailure_ == lastFailure) {
    return;
  }
  lastFailure_ = std::move(lastFailure);
  emit lastFailureChanged();
}

}  // namespace vantry
