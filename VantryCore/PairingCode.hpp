#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VantryCore/Identifiers.hpp"

namespace vantry {

// What the Mac's pairing QR code carries: which Mac to pair with, the one-time secret whose
// knowledge the phone proves, and the Mac's name for the phone to show. Its one text form is
// "vantry://pair?v=1&mac=...&secret=...&name=...".
class PairingCode {
 public:
  PairingCode(MacID mac, PairingSecret secret, std::string macName)
      : mac_(mac), secret_(secret), macName_(std::move(macName)) {}

  // Nothing unless the text is a pairing URL of version 1 with a canonical Mac identifier, a
  // 32-byte canonical base64url secret and a non-empty name, each given once. The order of the
  // parameters does not matter and parameters of other names are skipped.
  [[nodiscard]] static std::optional<PairingCode> fromString(std::string_view text);

  // The parameters in the order v, mac, secret, name; every value percent-encoded outside the
  // unreserved characters.
  std::string string() const;

  const MacID& mac() const { return mac_; }
  const PairingSecret& secret() const { return secret_; }
  const std::string& macName() const { return macName_; }

  bool operator==(const PairingCode&) const = default;

 private:
  MacID mac_;
  PairingSecret secret_;
  std::string macName_;
};

}  // namespace vantry
