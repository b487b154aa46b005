#pragma once

#include <QString>

namespace vantry {

// The two places the panel sends the user to when something must be changed outside the
// application. This desktop has no settings pane for either, so the place is the command that
// does it, shown with what it does.
struct SettingsPlace {
  QString command;
  QString explanation;

  // Where the user allows the filter service that was switched off (masked) again.
  static SettingsPlace approveFilter();
  // Where the content filter is switched off, which also lets a locked Mac be paired again.
  static SettingsPlace switchFilterOff();

  bool operator==(const SettingsPlace&) const = default;
};

}  // namespace vantry
