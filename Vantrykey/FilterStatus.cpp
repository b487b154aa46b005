#include "Vantrykey/FilterStatus.hpp"

namespace vantry {

FilterStatus FilterStatus::of(const ActivationStatus& activation, const StoredState& stored) {
  switch (activation.which()) {
    case ActivationStatus::Case::failed:
      return failed(activation.message());
    case ActivationStatus::Case::needsApproval:
      return needsApproval();
    case ActivationStatus::Case::needsReboot:
      return needsReboot();
    case ActivationStatus::Case::pending:
    case ActivationStatus::Case::activated:
      break;
  }
  if (const auto* present = stored.present()) {
    return present->isEnabled ? on() : off();
  }
  // Without a configuration the filter is off only once the extension is known to be active;
  // before that, the set-up may still create one.
  if (stored.isAbsent() && activation.which() == ActivationStatus::Case::activated) {
    return off();
  }
  return checking();
}

}  // namespace vantry
