#include "Vantrykey/PanelPresenter.hpp"

#include <QCoreApplication>

namespace vantry {

PanelPresenter::PanelPresenter(VantryModel& model, RelayLink& link, Updates& updates,
                               std::function<void()> showPairing,
                               std::optional<std::string> computerName, QObject* parent)
    : QObject(parent),
      model_(model),
      link_(link),
      updates_(updates),
      showPairing_(std::move(showPairing)),
      computerName_(computerName ? QString::fromStdString(*computerName) : "This Mac") {
  for (auto signal : {&VantryModel::storedChanged, &VantryModel::filterStatusChanged,
                      &VantryModel::lastFailureChanged}) {
    connect(&model_, signal, this, &PanelPresenter::refresh);
  }
  for (auto signal : {&RelayLink::connectionChanged, &RelayLink::isPairedChanged,
                      &RelayLink::pairingChanged}) {
    connect(&link_, signal, this, &PanelPresenter::refresh);
  }
  connect(&updates_, &Updates::canCheckChanged, this, &PanelPresenter::refresh);
  connect(&updates_, &Updates::installNowChanged, this, &PanelPresenter::refresh);
  refresh();
}

void PanelPresenter::refresh() {
  const StoredState::Present* present = model_.stored().present();
  state_ = present ? std::optional(present->state) : std::nullopt;
  const bool refused = link_.pairingRefusal().has_value();
  header_ = HeaderView::make(!refused, updates_.hasInstallNow(), updates_.canCheck());
  filterBanner_ = FilterBannerView::make(model_.filterStatus(), model_.lastFailure());
  if (state_) {
    hero_ = HeroView::make(*state_, computerName_);
    keySection_ = KeySectionView::make(*state_, link_.isPaired(), link_.connection(), refused);
    blockedSites_ = BlockedSitesView::make(*state_);
    agents_ = AgentsView::make(*state_);
  }
  emit changed();
}

void PanelPresenter::setDraft(const QString& draft) {
  if (draft_ == draft && !showsInvalidDraft_) {
    return;
  }
  draft_ = draft;
  showsInvalidDraft_ = false;
  emit draftChanged();
}

void PanelPresenter::enqueueCommit(Edit edit) {
  model_.enqueue([model = &model_, edit = std::move(edit)]() -> QCoro::Task<> {
    co_await model->commit(edit);
  });
}

void PanelPresenter::lock() {
  enqueueCommit(Edit::lock(RelayLink::secondsSinceReferenceDate(), Challenge::random()));
}

void PanelPresenter::showPairing() {
  if (showPairing_) {
    showPairing_();
  }
}

void PanelPresenter::addDraft() {
  const QByteArray text = draft_.toUtf8();
  const std::optional<Domain> domain = Domain::make(std::string_view(text.constData(), text.size()));
  if (!domain) {
    showsInvalidDraft_ = true;
    emit draftChanged();
    return;
  }
  enqueueCommit(Edit::add(*domain));
  setDraft({});
}

void PanelPresenter::remove(const QString& name) {
  const QByteArray text = name.toUtf8();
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
