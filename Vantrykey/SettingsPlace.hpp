#pragma once

#include <QString>

namespace vantry {

// The places the panel sends the user to when something must be changed outside the
// application. This desktop has no settings pane for any, so the place is the command that does
// it, shown with what it does. Where the system service keeps the state, switching the filter off
// takes an administrator, and switching it on root or a member of the group vantrykey.
struct SettingsPlace {
  QString command;
  QString explanation;

  // Where the user allows the filter service that was switched off (masked) again.
  static SettingsPlace approveFilter();
  // Where the content filter is switched off, which also lets a locked Mac be paired again.
  static SettingsPlace switchFilterOff(bool keptBySystemService);
  // Where the content filter that was switched off is switched on again.
  static SettingsPlace switchFilterOn(bool keptBySystemService);

  bool operator==(const SettingsPlace&) const = default;
};

}  // namespace vantry
