/*
 * Turns what the model, the relay link and the updates report into the values the panel shows, and
 * the panel's controls into work for them. Every connected signal leads to one refresh, which
 * rebuilds the views from current values and announces those that differ. Edits take the other
 * direction: they are queued on the model, and the panel changes only when the model signals back.
 * The draft stays outside this cycle and is changed by its own methods alone.
 */
#include "Vantrykey/PanelPresenter.hpp"

#include <QCoreApplication>
#include <utility>

namespace vantry {

PanelPresenter::PanelPresenter(VantryModel& model, RelayLink& link, Updates& updates,
                               const SystemExtensionManager& extensions,
                               std::function<void()> showPairing,
                               std::optional<std::string> computerName, QObject* parent)
    : QObject(parent),
      model_(model),
      link_(link),
      updates_(updates),
      extensions_(extensions),
      showPairing_(std::move(showPairing)),
      computerName_(computerName ? QString::fromStdString(*computerName) : "This computer") {
  for (auto signal : {&VantryModel::storedChanged, &VantryModel::filterStatusChanged,
                      &VantryModel::lastFailureChanged}) {
    connect(&model_, signal, this, &PanelPresenter::refresh);
  }
  for (auto signal :
       {&RelayLink::connectionChanged, &RelayLink::isPairedChanged, &RelayLink::pairingChanged}) {
    connect(&link_, signal, this, &PanelPresenter::refresh);
  }
  connect(&updates_, &Updates::canCheckChanged, this, &PanelPresenter::refresh);
  connect(&updates_, &Updates::installNowChanged, this, &PanelPresenter::refresh);
  // Fills the views from the current values, since the connections above only report later
  // changes.
  refresh();
}

namespace {

// Stores the value and says whether it differs from the one it replaces.
template <class T>
bool replace(T& field, T value) {
  if (field == value) {
    return false;
  }
  field = std::move(value);
  return true;
}

}  // namespace

void PanelPresenter::refresh() {
  const StoredState::Present* present = model_.stored().present();
  // The refusal has no connection of its own here, so a change in it shows at the next refresh,
  // whatever caused that.
  const bool refused = link_.pairingRefusal().has_value();
  if (replace(hasState_, present != nullptr)) {
    emit hasStateChanged();
  }
  // Without a state this is false, so the glow goes out even though the hero view below keeps its
  // last value.
  if (replace(glows_, present != nullptr && !present->state.lock().isLocked())) {
    emit glowsChanged();
  }
  if (replace(isPaired_, link_.isPaired())) {
    emit isPairedChanged();
  }
  if (replace(header_, HeaderView::make(!refused, updates_.hasInstallNow(), updates_.canCheck()))) {
    emit headerChanged();
  }
  if (replace(filterBanner_,
              FilterBannerView::make(model_.filterStatus(), model_.lastFailure(),
                                     extensions_.flowSource(), model_.keptBySystemService()))) {
    emit filterBannerChanged();
  }
  if (present == nullptr) {
    return;  // the views of a state keep their last values while hidden
  }
  const VantryState& state = present->state;
  if (replace(hero_, HeroView::make(state, computerName_))) {
    emit heroChanged();
  }
  if (replace(keySection_, KeySectionView::make(state, link_.isPaired(), link_.connection(),
                                                refused, model_.keptBySystemService()))) {
    emit keySectionChanged();
  }
  if (replace(blockedSites_, BlockedSitesView::make(state))) {
    emit blockedSitesChanged();
  }
  if (replace(agents_, AgentsView::make(state))) {
    emit agentsChanged();
  }
}

void PanelPresenter::setDraft(const QString& draft) {
  // Setting the same text again still goes through while the invalid mark shows, because that
  // clears the mark.
  if (draft_ == draft && !showsInvalidDraft_) {
    return;
  }
  draft_ = draft;
  showsInvalidDraft_ = false;
  emit draftChanged();
}

void PanelPresenter::enqueueCommit(Edit edit) {
  // The task uses the model and its own copy of the edit, not the presenter. A lambda coroutine
  // reads its captures from the closure, which must therefore live until the task ends.
  model_.enqueue([model = &model_, edit = std::move(edit)]() -> QCoro::Task<> {
    co_await model->commit(edit);
  });
}

void PanelPresenter::lock() {
  // The time and the challenge are fixed at the call, not when the queued commit runs.
  enqueueCommit(Edit::lock(RelayLink::secondsSinceReferenceDate(), Challenge::random()));
}

void PanelPresenter::showPairing() {
  if (showPairing_) {
    showPairing_();
  }
}

void PanelPresenter::addDraft() {
  // Named because the string view below points into these bytes.
  const QByteArray text = draft_.toUtf8();
  const std::optional<Domain> domain =
      Domain::make(std::string_view(text.constData(), text.size()));
  if (!domain) {
    // The text stays in place for correction; the next setDraft removes the mark.
    showsInvalidDraft_ = true;
    emit draftChanged();
    return;
  }
  enqueueCommit(Edit::add(*domain));
  // Clears the field once the edit is queued, without waiting for its outcome.
  setDraft({});
}

void PanelPresenter::remove(const QString& name) {
  const QByteArray text = name.toUtf8();
  // A name that does not parse as a domain is ignored without a signal.
  if (auto domain = Domain::make(std::string_view(text.constData(), text.size()))) {
    enqueueCommit(Edit::remove(*domain));
  }
}

void PanelPresenter::setBlocksAgents(bool blocksAgents) {
  enqueueCommit(Edit::setBlocksAgents(blocksAgents));
}

void PanelPresenter::checkForUpdates() { updates_.checkForUpdates(); }

void PanelPresenter::installUpdate() { updates_.installUpdate(); }

void PanelPresenter::quit() { QCoreApplication::quit(); }

}  // namespace vantry
