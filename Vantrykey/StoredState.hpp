#pragma once

#include <QMetaType>
#include <optional>

#include "VantryCore/VantryState.hpp"

namespace vantry {

// The state as last read from, or written into, the filter configuration.
class StoredState {
 public:
  StoredState() = default;  // notLoaded
  static StoredState present(VantryState state, bool isEnabled) {
    return StoredState(Present{std::move(state), isEnabled});
  }
  static StoredState notLoaded() { return StoredState(); }
  static StoredState absent() { return StoredState(Absent{}); }

  // The state and the filter's enabled flag when a filter configuration exists.
  struct Present {
    VantryState state;
    bool isEnabled;
    bool operator==(const Present&) const = default;
  };
  const Present* present() const { return presence_ ? &*presence_ : nullptr; }
  bool isNotLoaded() const { return !presence_ && !absent_; }
  bool isAbsent() const { return absent_; }

  bool operator==(const StoredState&) const = default;

 private:
  struct Absent {};
  explicit StoredState(Present present) : presence_(std::move(present)) {}
  explicit StoredState(Absent) : absent_(true) {}

  std::optional<Present> presence_;
  bool absent_ = false;
};

}  // namespace vantry

Q_DECLARE_METATYPE(vantry::StoredState)
