#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "VantryCore/StoredPairing.hpp"
#include "VantryCore/TagRecord.hpp"

namespace vantry {

// What the simulated phone keeps in its folder: its stored pairing (pairing.json) and the NFC
// tag it wrote at pairing (tag.json, the tag's records as the phone's reader would give them).
class PhoneStore {
 public:
  explicit PhoneStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::optional<Pairing> pairing() const;
  bool savePairing(const Pairing& pairing) const;
  bool forgetPairing() const;

  // The tag's records; none when there is no readable tag file (a tag that cannot be read).
  std::optional<std::vector<NDEFRecord>> tag() const;
  bool writeTag(const std::vector<NDEFRecord>& records) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace vantry
