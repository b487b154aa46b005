#pragma once

#include "VantryCore/Bytes.hpp"
#include "VantryCore/ChangeAction.hpp"
#include "VantryCore/Identifiers.hpp"

namespace vantry {

// A change request as the phone signed it: what it asks for, the challenge it signed and the
// raw signature. The store's keeper checks it again against the phone key it holds.
struct SignedChange {
  ChangeSignature::Action action;
  Challenge challenge;
  Bytes signature;

  bool operator==(const SignedChange&) const = default;
};

}  // namespace vantry
