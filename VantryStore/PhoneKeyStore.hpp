#pragma once

#include <optional>

#include "VantryCore/Bytes.hpp"
#include "VantryCore/Identifiers.hpp"
#include "VantryStore/SignedChange.hpp"

namespace vantry {

// Where the relay link keeps the paired phone's public key, and the Mac's identifier it was
// paired under where the keeper holds that too. Main thread only.
class PhoneKeyStore {
 public:
  struct Pairing {
    std::optional<MacID> mac;  // none: the link's own identifier stands
    std::optional<Bytes> phoneKey;
  };

  virtual ~PhoneKeyStore() = default;

  // What is kept now; an unreadable key reads as none.
  virtual Pairing load() = 0;
  // Keeps the key paired under the identifier; false when the keeper refuses (a new pairing
  // while locked) or cannot keep it.
  virtual bool store(const MacID& mac, const Bytes& phoneKey) = 0;
  // Forgets the key on the phone's signed unpair request; false when the keeper refuses.
  virtual bool forget(const SignedChange& unpair) = 0;
};

}  // namespace vantry
