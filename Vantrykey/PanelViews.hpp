#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantList>
#include <optional>
#include <string>

#include "VantryCore/VantryState.hpp"
#include "Vantrykey/Activation/SystemExtensionManager.hpp"
#include "Vantrykey/FilterStatus.hpp"
#include "Vantrykey/RelayLink/RelayConnection.hpp"

namespace vantry {

// What each view of the control panel shows, as a value made from its inputs alone: the texts,
// which controls exist and whether they are enabled. The panel's QML only lays these out.

struct HeaderView {
  Q_GADGET
  Q_PROPERTY(bool canPair MEMBER canPair)
  Q_PROPERTY(QString pairTitle MEMBER pairTitle)
  Q_PROPERTY(bool offersInstall MEMBER offersInstall)
  Q_PROPERTY(QString updateTitle MEMBER updateTitle)
  Q_PROPERTY(bool updateEnabled MEMBER updateEnabled)

 public:
  bool canPair = false;
  QString pairTitle;
  bool offersInstall = false;
  QString updateTitle;
  bool updateEnabled = false;

  static HeaderView make(bool canPair, bool hasInstallNow, bool canCheck);
  bool operator==(const HeaderView&) const = default;
};

// The amber boxes: the filter's status first, then the last failure. Each entry is a map of
// "message", and, where the box sends the user somewhere, "settingsCommand" and
// "settingsExplanation". While the filter is on, the line below them says which programs it
// sees, as far as the source of its connections is known.
struct FilterBannerView {
  Q_GADGET
  Q_PROPERTY(QVariantList banners MEMBER banners)
  Q_PROPERTY(QString coverage MEMBER coverage)

 public:
  QVariantList banners;
  QString coverage;  // empty for no line

  // `keptBySystemService`: the system service keeps the state, which the commands shown follow.
  static FilterBannerView make(const FilterStatus& status,
                               const std::optional<std::string>& failure,
                               std::optional<FilterFlowSource> flowSource,
                               bool keptBySystemService);
  bool operator==(const FilterBannerView&) const = default;
};

struct HeroView {
  Q_GADGET
  Q_PROPERTY(bool isLocked MEMBER isLocked)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString summary MEMBER summary)

 public:
  bool isLocked = false;
  QString title;
  QString summary;  // the computer's name, " · " and what is blocked

  static HeroView make(const VantryState& state, const QString& computerName);
  bool operator==(const HeroView&) const = default;
};

// The lock button and the key card below it.
struct KeySectionView {
  Q_GADGET
  Q_PROPERTY(bool showsLockButton MEMBER showsLockButton)
  Q_PROPERTY(bool isPaired MEMBER isPaired)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString advice MEMBER advice)
  Q_PROPERTY(bool showsOffline MEMBER showsOffline)
  Q_PROPERTY(bool showsSettings MEMBER showsSettings)
  Q_PROPERTY(QString settingsCommand MEMBER settingsCommand)
  Q_PROPERTY(QString settingsExplanation MEMBER settingsExplanation)
  Q_PROPERTY(bool showsPairButton MEMBER showsPairButton)

 public:
  bool showsLockButton = false;
  bool isPaired = false;
  QString symbol;
  QString title;
  QString advice;
  bool showsOffline = false;
  bool showsSettings = false;
  QString settingsCommand;
  QString settingsExplanation;
  bool showsPairButton = false;

  static KeySectionView make(const VantryState& state, bool isPaired, const Connection& connection,
                             bool pairingRefused, bool keptBySystemService);
  bool operator==(const KeySectionView&) const = default;
};

// The list of blocked sites: each row a map of "name" and "removable".
struct BlockedSitesView {
  Q_GADGET
  Q_PROPERTY(QVariantList rows MEMBER rows)
  Q_PROPERTY(int count MEMBER count)
  Q_PROPERTY(bool scrolls MEMBER scrolls)
  Q_PROPERTY(QString note MEMBER note)

 public:
  // From this many rows on, the list scrolls in a fixed height.
  static constexpr int scrollingRows = 7;

  QVariantList rows;
  int count = 0;
  bool scrolls = false;
  QString note;

  static BlockedSitesView make(const VantryState& state);
  bool operator==(const BlockedSitesView&) const = default;
};

struct AgentsView {
  Q_GADGET
  Q_PROPERTY(bool isOn MEMBER isOn)
  Q_PROPERTY(bool isEnabled MEMBER isEnabled)

 public:
  bool isOn = false;
  bool isEnabled = false;  // whether the state permits flipping the switch

  static AgentsView make(const VantryState& state);
  bool operator==(const AgentsView&) const = default;
};

}  // namespace vantry

Q_DECLARE_METATYPE(vantry::HeaderView)
Q_DECLARE_METATYPE(vantry::FilterBannerView)
Q_DECLARE_METATYPE(vantry::HeroView)
Q_DECLARE_METATYPE(vantry::KeySectionView)
Q_DECLARE_METATYPE(vantry::BlockedSitesView)
Q_DECLARE_METATYPE(vantry::AgentsView)
