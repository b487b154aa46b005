#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "Vantrykey/PanelViews.hpp"
#include "Vantrykey/RelayLink.hpp"
#include "Vantrykey/Updates.hpp"
#include "Vantrykey/VantryModel.hpp"

namespace vantry {

// The control panel's side in C++: it reads the model, the relay link and the update component,
// makes the value of every view from them on each change, and turns the controls into commits
// on the model's chain (never waiting for them: their outcome shows when the model changes).
// It also holds the only state of the panel itself, the draft of a new site.
class PanelPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasState READ hasState NOTIFY changed)
  Q_PROPERTY(bool glows READ glows NOTIFY changed)
  Q_PROPERTY(bool isPaired READ isPaired NOTIFY changed)
  Q_PROPERTY(vantry::HeaderView header READ header NOTIFY changed)
  Q_PROPERTY(vantry::FilterBannerView filterBanner READ filterBanner NOTIFY changed)
  Q_PROPERTY(vantry::HeroView hero READ hero NOTIFY changed)
  Q_PROPERTY(vantry::KeySectionView keySection READ keySection NOTIFY changed)
  Q_PROPERTY(vantry::BlockedSitesView blockedSites READ blockedSites NOTIFY changed)
  Q_PROPERTY(vantry::AgentsView agents READ agents NOTIFY changed)
  Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
  Q_PROPERTY(bool showsInvalidDraft READ showsInvalidDraft NOTIFY draftChanged)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY draftChanged)
  Q_PROPERTY(QString exampleDomain READ exampleDomain CONSTANT)

 public:
  // computerName is read once per run; none shows "This Mac".
  PanelPresenter(VantryModel& model, RelayLink& link, Updates& updates,
                 std::function<void()> showPairing, std::optional<std::string> computerName,
                 QObject* parent = nullptr);

  bool hasState() const { return state_.has_value(); }
  bool glows() const { return state_ && !state_->lock().isLocked(); }
  bool isPaired() const { return link_.isPaired(); }
  const HeaderView& header() const { return header_; }
  const FilterBannerView& filterBanner() const { return filterBanner_; }
  const HeroView& hero() const { return hero_; }
  const KeySectionView& keySection() const { return keySection_; }
  const BlockedSitesView& blockedSites() const { return blockedSites_; }
  const AgentsView& agents() const { return agents_; }

  const QString& draft() const { return draft_; }
  void setDraft(const QString& draft);
  bool showsInvalidDraft() const { return showsInvalidDraft_; }
  bool canAdd() const { return !draft_.trimmed().isEmpty(); }
  QString exampleDomain() const { return "example.com"; }

  // The controls.
  Q_INVOKABLE void lock();
  Q_INVOKABLE void showPairing();
  Q_INVOKABLE void addDraft();
  Q_INVOKABLE void remove(const QString& name);
  Q_INVOKABLE void setBlocksAgents(bool blocksAgents);
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void installUpdate();
  Q_INVOKABLE void quit();

 signals:
  void changed();
  void draftChanged();

 private:
  void refresh();
  void enqueueCommit(Edit edit);

  VantryModel& model_;
  RelayLink& link_;
  Updates& updates_;
  std::function<void()> showPairing_;
  QString computerName_;

  std::optional<VantryState> state_;
  HeaderView header_;
  FilterBannerView filterBanner_;
  HeroView hero_;
  KeySectionView keySection_;
  BlockedSitesView blockedSites_;
  AgentsView agents_;

  QString draft_;
  bool showsInvalidDraft_ = false;
};

}  // namespace vantry
