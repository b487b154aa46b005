#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "Vantrykey/PanelViews.hpp"
#include "Vantrykey/RelayLink/RelayLink.hpp"
#include "Vantrykey/Updates.hpp"
#include "Vantrykey/VantryModel.hpp"

namespace vantry {

// The control panel's side in C++: it reads the model, the relay link, the update component and
// the filter's source of connections, makes the value of every view from them on each change,
// tells the views whose value changed, and turns the controls into commits
// on the model's chain (never waiting for them: their outcome shows when the model changes).
// It also holds the only state of the panel itself, the draft of a new site.
class PanelPresenter final : public QObject {
  Q_OBJECT
  // One signal per view, sent only when that view's value changed.
  Q_PROPERTY(bool hasState READ hasState NOTIFY hasStateChanged)
  Q_PROPERTY(bool glows READ glows NOTIFY glowsChanged)
  Q_PROPERTY(bool isPaired READ isPaired NOTIFY isPairedChanged)
  Q_PROPERTY(vantry::HeaderView header READ header NOTIFY headerChanged)
  Q_PROPERTY(vantry::FilterBannerView filterBanner READ filterBanner NOTIFY filterBannerChanged)
  Q_PROPERTY(vantry::HeroView hero READ hero NOTIFY heroChanged)
  Q_PROPERTY(vantry::KeySectionView keySection READ keySection NOTIFY keySectionChanged)
  Q_PROPERTY(vantry::BlockedSitesView blockedSites READ blockedSites NOTIFY blockedSitesChanged)
  Q_PROPERTY(vantry::AgentsView agents READ agents NOTIFY agentsChanged)
  Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
  Q_PROPERTY(bool showsInvalidDraft READ showsInvalidDraft NOTIFY draftChanged)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY draftChanged)
  Q_PROPERTY(QString exampleDomain READ exampleDomain CONSTANT)

 public:
  // computerName is read once per run; none shows "This computer".
  // The extension manager's flow source is read whenever the model changes: it is known by the
  // activation's first answer.
  PanelPresenter(VantryModel& model, RelayLink& link, Updates& updates,
                 const SystemExtensionManager& extensions, std::function<void()> showPairing,
                 std::optional<std::string> computerName, QObject* parent = nullptr);

  bool hasState() const { return hasState_; }
  bool glows() const { return glows_; }
  bool isPaired() const { return isPaired_; }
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
  void hasStateChanged();
  void glowsChanged();
  void isPairedChanged();
  void headerChanged();
  void filterBannerChanged();
  void heroChanged();
  void keySectionChanged();
  void blockedSitesChanged();
  void agentsChanged();
  void draftChanged();

 private:
  void refresh();
  void enqueueCommit(Edit edit);

  VantryModel& model_;
  RelayLink& link_;
  Updates& updates_;
  const SystemExtensionManager& extensions_;
  std::function<void()> showPairing_;
  QString computerName_;

  bool hasState_ = false;
  bool glows_ = false;
  bool isPaired_ = false;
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
