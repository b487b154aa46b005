/*
 * Keeps two flags, dark and reduced motion, from environment overrides and the desktop portal. The
 * constructor settles the overrides first; readDesktop() then asks for the current values and
 * subscribes to later changes. Both routes meet in apply(), which drops a value whose flag is
 * overridden, and the setters signal real changes only.
 */
#include "Vantrykey/DesktopAppearance.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace vantry {

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto settingsInterface = "org.freedesktop.portal.Settings";
constexpr auto appearanceGroup = "org.freedesktop.appearance";
constexpr auto interfaceGroup = "org.gnome.desktop.interface";

// The portal wraps each answer in one or two variants.
QVariant unwrap(QVariant value) {
  // Unwraps to any depth, so replies and change signals give apply() the same plain value.
  while (value.canConvert<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {
  const QByteArray scheme = qgetenv("VANTRY_COLOR_SCHEME");
  // Any other text, or none, leaves the flag to the desktop; "light" still counts as an override.
  if (scheme == "dark" || scheme == "light") {
    dark_ = scheme == "dark";
    darkOverridden_ = true;
  }
  const QByteArray motion = qgetenv("VANTRY_REDUCE_MOTION");
  if (motion == "1" || motion == "0") {
    reduceMotion_ = motion == "1";
    motionOverridden_ = true;
  }
}

void DesktopAppearance::readDesktop() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return;
  }
  QDBusInterface settings(portalService, portalPath, settingsInterface, bus);
  // The calls below block, so a silent portal costs about half a second for each.
  settings.setTimeout(500);
  const std::pair<const char*, const char*> wanted[] = {{appearanceGroup, "color-scheme"},
                                                        {interfaceGroup, "enable-animations"}};
  for (const auto& [group, key] : wanted) {
    const QDBusReply<QDBusVariant> reply = settings.call("Read", group, key);
    if (reply.isValid()) {
      apply(group, key, unwrap(reply.value().variant()));
    }
  }
  // Subscribes even when a read failed, so later changes still arrive.
  bus.connect(portalService, portalPath, settingsInterface, "SettingChanged", this,
              SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
}

void DesktopAppearance::portalSettingChanged(const QString& group, const QString& key,
                                             const QDBusVariant& value) {
  apply(group, key, unwrap(value.variant()));
}

void DesktopAppearance::apply(const QString& group, const QString& key, const QVariant& value) {
  if (group == appearanceGroup && key == "color-scheme" && !darkOverridden_) {
    // 0, 2 or a value that is no number gives light.
    setDark(value.toUInt() == 1);  // 1: prefers dark
  } else if (group == interfaceGroup && key == "enable-animations" && !motionOverridden_) {
    // The setting has the opposite sense: animations enabled (true) means reduceMotion false.
    setReduceMotion(!value.toBool());
  }
}

void DesktopAppearance::setDark(bool dark) {
  if (dark_ != dark) {
    dark_ = dark;
    emit darkChanged();
  }
}

void DesktopAppearance::setReduceMotion(bool reduceMotion) {
  if (reduceMotion_ != reduceMotion) {
    reduceMotion_ = reduceMotion;
    emit reduceMotionChanged();
  }
}

}  // namespace vantry
