/*
 * Builds the command and explanation pairs for the filter; who keeps the state decides the
 * wording.
 */
#include "Vantrykey/SettingsPlace.hpp"

namespace vantry {

SettingsPlace SettingsPlace::approveFilter() {
  return {"systemctl --user unmask vantryfilter.service",
          "Allows the Vantrykey filter service again; Vantrykey then starts it and blocking "
          "begins."};
}

SettingsPlace SettingsPlace::switchFilterOff(bool keptBySystemService) {
  // With true the command gains sudo and the text one more sentence, whose leading space separates
  // it from the text before.
  return {keptBySystemService ? "sudo vantryctl filter off" : "vantryctl filter off",
          QString("Switches the Vantrykey filter off: nothing is blocked until it is switched on "
                  "again, and this computer can be paired with a new iPhone.") +
              (keptBySystemService ? " Only an administrator may." : "")};
}

SettingsPlace SettingsPlace::switchFilterOn(bool keptBySystemService) {
  // The command is the same either way; only the explanation tells who may run it.
  return {"vantryctl filter on",
          QString("Switches the Vantrykey filter on again: blocking begins.") +
              (keptBySystemService ? " It takes root or a member of the group vantrykey." : "")};
}

}  // namespace vantry
