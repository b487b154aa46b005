/*
 * Turns the lock state, filter status, pairing and connection into the texts and flags the control
 * panel shows. Each make() starts from a default value and fills in what its inputs call for, so
 * the calls share no state and need no order. Whether a site can be removed or the agents switch
 * flipped is not decided here: the code asks VantryState whether it permits that very edit. Places
 * in the settings come from SettingsPlace, as a command with its explanation.
 */
#include "Vantrykey/PanelViews.hpp"

#include <QVariantMap>

#include "Vantrykey/SettingsPlace.hpp"

namespace vantry {

namespace {

// The two settings keys are left out, not set to empty texts, when there is no place to send the
// user.
QVariantMap banner(const QString& message, const std::optional<SettingsPlace>& place = {}) {
  QVariantMap entry{{"message", message}};
  if (place) {
    entry.insert("settingsCommand", place->command);
    entry.insert("settingsExplanation", place->explanation);
  }
  return entry;
}

// An unknown source gives an empty text, which FilterBannerView takes as no line. The last return
// covers a value outside the enum.
QString coverageOf(std::optional<FilterFlowSource> flowSource) {
  if (!flowSource) {
    return {};
  }
  switch (*flowSource) {
    case FilterFlowSource::systemService:
      return "Filtered by the system service: every program on this computer is filtered.";
    case FilterFlowSource::proxy:
      return "Filtered through the proxy: only programs set to use the proxy are filtered.";
  }
  return {};
}

}  // namespace

// A waiting install wins over checking: with hasInstallNow true and canCheck false the button
// still reads "Install Update and Relaunch" and is enabled.
HeaderView HeaderView::make(bool canPair, bool hasInstallNow, bool canCheck) {
  HeaderView view;
  view.canPair = canPair;
  view.pairTitle = canPair ? "Pair iPhone…" : "Pair iPhone… (unlock this computer first)";
  view.offersInstall = hasInstallNow;
  view.updateTitle = hasInstallNow ? "Install Update and Relaunch" : "Check for Updates…";
  view.updateEnabled = hasInstallNow || canCheck;
  return view;
}

FilterBannerView FilterBannerView::make(const FilterStatus& status,
                                        const std::optional<std::string>& failure,
                                        std::optional<FilterFlowSource> flowSource,
                                        bool keptBySystemService) {
  FilterBannerView view;
  // In the other cases coverage stays empty even if a flow source is given, so the panel never
  // claims filtering that is not on.
  if (status.which() == FilterStatus::Case::on) {
    view.coverage = coverageOf(flowSource);
  }
  switch (status.which()) {
    case FilterStatus::Case::checking:
    case FilterStatus::Case::on:
    // The filter here is a service of this user's session: nothing waits for a restart.
    case FilterStatus::Case::needsReboot:
      break;
    case FilterStatus::Case::needsApproval:
      view.banners.append(banner("Allow the Vantrykey filter service again to start blocking.",
                                 SettingsPlace::approveFilter()));
      break;
    case FilterStatus::Case::off:
      view.banners.append(banner("The filter is off, so nothing is blocked.",
                                 SettingsPlace::switchFilterOn(keptBySystemService)));
      break;
    case FilterStatus::Case::failed:
      view.banners.append(
          banner("The filter could not be turned on. " + QString::fromStdString(status.message())));
      break;
  }
  // Stands outside the switch, so a failure adds its box whatever the status is: a failed status
  // together with a failure gives two boxes, the status first.
  if (failure) {
    view.banners.append(banner(QString::fromStdString(*failure)));
  }
  return view;
}

HeroView HeroView::make(const VantryState& state, const QString& computerName) {
  HeroView view;
  view.isLocked = state.lock().isLocked();
  view.title = view.isLocked ? "Locked" : "Unlocked";
  QString summary = "Sites load normally";
  if (view.isLocked) {
    // The count is shown only while locked. One entry gives "1 site blocked in apps", none gives
    // "0 sites blocked in apps".
    const std::size_t count = state.blocklist().size();
    summary =
        (count == 1 ? QString("1 site") : QString::number(count) + " sites") + " blocked in apps";
  }
  view.summary = computerName + " · " + summary;
  return view;
}

KeySectionView KeySectionView::make(const VantryState& state, bool isPaired,
                                    const Connection& connection, bool pairingRefused,
                                    bool keptBySystemService) {
  const bool locked = state.lock().isLocked();
  KeySectionView view;
  view.showsLockButton = !locked && isPaired;
  view.isPaired = isPaired;
  view.symbol = isPaired ? "iphone.radiowaves.left.and.right" : "iphone.slash";
  // The four pairs of locked and paired each get their own text, and the last branch is left with
  // locked and paired.
  if (!locked && !isPaired) {
    view.title = "Pair an iPhone first";
    view.advice = "Pair your iPhone and tag, then you can lock this computer.";
  } else if (!locked) {
    view.title = "Your iPhone is the key";
    view.advice = "iPhone paired. After you lock, only your tag unlocks this computer.";
  } else if (!isPaired) {
    view.title = "No iPhone paired";
    view.advice =
        "Nothing can unlock this computer. If your iPhone or tag is lost, turn off the Vantrykey "
        "filter, then pair again.";
  } else {
    view.title = "Unlock with your tag";
    view.advice = "Open Vantrykey on your iPhone and hold it to your tag.";
  }
  // Offline matters only where the phone is needed to unlock, and only while waiting: an attempt
  // still connecting does not show it.
  view.showsOffline = isPaired && locked && connection.kind() == Connection::Case::waiting;
  // The way out for a locked computer without a phone that may not pair one. The pair button below
  // needs pairingRefused to be false, so the two are never shown together.
  view.showsSettings = locked && !isPaired && pairingRefused;
  if (view.showsSettings) {
    const SettingsPlace place = SettingsPlace::switchFilterOff(keptBySystemService);
    view.settingsCommand = place.command;
    view.settingsExplanation = place.explanation;
  }
  view.showsPairButton = !isPaired && !pairingRefused;
  return view;
}

BlockedSitesView BlockedSitesView::make(const VantryState& state) {
  BlockedSitesView view;
  for (const Domain& domain : state.blocklist().sorted()) {
    view.rows.append(QVariantMap{{"name", QString::fromStdString(domain.name())},
                                 {"removable", state.permits(Edit::remove(domain))}});
  }
  view.count = int(view.rows.size());
  // With scrollingRows at 7, six rows do not scroll and seven do.
  view.scrolls = view.count >= scrollingRows;
  view.note = state.lock().isLocked()
                  ? "You can add sites while locked. Removing a site needs an unlock."
                  : "Subdomains are blocked too.";
  return view;
}

AgentsView AgentsView::make(const VantryState& state) {
  AgentsView view;
  view.isOn = state.blocksAgents();
  // Asks about the opposite of the present value: while agents are blocked, it is whether the
  // state permits unblocking them.
  view.isEnabled = state.permits(Edit::setBlocksAgents(!state.blocksAgents()));
  return view;
}

}  // namespace vantry
