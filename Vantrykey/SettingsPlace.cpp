/*
 * Builds the fixed texts for two places, each a command followed by its explanation in the
 * struct's field order; nothing here runs the commands.
 */
#include "Vantrykey/SettingsPlace.hpp"

namespace vantry {

SettingsPlace SettingsPlace::approveFilter() {
  return {"systemctl --user unmask vantryfilter.service",
          "Allows the Vantrykey filter service again; Vantrykey then starts it and blocking "
          "begins."};
}

SettingsPlace SettingsPlace::switchFilterOff() {
  return {"vantryctl filter off",
          "Switches the Vantrykey filter off: nothing is blocked until it is switched on again, "
          "and this computer can be paired with a new iPhone."};
}

}  // namespace vantry
