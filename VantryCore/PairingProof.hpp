#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "VantryCore/Identifiers.hpp"
#include "VantryCore/PairingCode.hpp"

namespace vantry {

// The phone's proof, sent beside its public key when it pairs, that it saw the pairing code: an
// HMAC-SHA256 under the code's secret over the pairing label, the Mac's UUID bytes and the key
// bytes exactly as sent.
namespace PairingProof {

using Code = std::array<std::uint8_t, 32>;

// Names pairing and its format version; the phone uses the same text. 13 ASCII bytes, distinct
// from the change-signature labels.
inline constexpr std::string_view contextLabel = "VantryPair/v1";

Code make(const PairingSecret& secret, const MacID& mac, std::span<const std::uint8_t> publicKey);

// True exactly when the proof equals make's code for these values; compared in constant time.
// A proof of any length other than 32 bytes does not verify.
bool verify(std::span<const std::uint8_t> proof, const PairingSecret& secret, const MacID& mac,
            std::span<const std::uint8_t> publicKey);

// The primitive under the proof: HMAC with SHA-256 (RFC 2104) of the message under the key.
Code hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace PairingProof

// The Mac's side of one pairing: waiting with the code it shows, until the first pair request it
// accepts uses the code up. A refused request leaves the code usable, so the phone may try again.
class PairingSession {
 public:
  enum class Verdict { paired, badProof, badKey, codeUsed };

  struct Waiting {
    PairingCode code;
    bool operator==(const Waiting&) const = default;
  };
  struct Paired {
    bool operator==(const Paired&) const = default;
  };
  using State = std::variant<Waiting, Paired>;

  static PairingSession waiting(PairingCode code) {
    return PairingSession(Waiting{std::move(code)});
  }
  static PairingSession paired() { return PairingSession(Paired{}); }

  const State& state() const { return state_; }

  // Checks the proof before the key, so a wrong proof is reported as such even when the key is
  // malformed too. Only an accepted request changes the session, to paired.
  [[nodiscard]] Verdict judge(std::span<const std::uint8_t> publicKey,
                              std::span<const std::uint8_t> proof);

  bool operator==(const PairingSession&) const = default;

 private:
  explicit PairingSession(State state) : state_(std::move(state)) {}

  State state_;
};

}  // namespace vantry
