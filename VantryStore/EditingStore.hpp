#pragma once

#include <optional>

#include "Platform/ContentFilter/FilterConfigurationStore.hpp"
#include "VantryCore/VantryState.hpp"
#include "VantryStore/SignedChange.hpp"

namespace vantry {

// A configuration store whose keeper applies each edit of the state itself, under the state's
// rules (the store service): the application sends the edit it applies, never the state it
// writes, so that two applications saving at once both keep their edits and the keeper refuses
// what the rules refuse. An unlock goes with the phone's signed request, which the keeper checks
// again.
class EditingStore {
 public:
  virtual ~EditingStore() = default;

  // Saves the properties as `saveToPreferences` does, where they show `edit` applied to the state
  // last loaded, by sending the edit and its proof. On success the properties show the state's
  // challenge as the keeper drew it. The completion runs as the store's others do.
  virtual void saveEdit(Edit edit, std::optional<SignedChange> proof,
                        FilterConfigurationStore::Completion completion) = 0;
};

}  // namespace vantry
