#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "VantryCore/ChangeAction.hpp"
#include "VantryCore/Decoding.hpp"
#include "VantryCore/Identifiers.hpp"
#include "VantryCore/VantryState.hpp"

// The JSON objects that pass between the Mac, the relay and the phone: the frames on the Mac's
// WebSocket in both directions and the bodies of the phone's HTTPS exchange. Every type encodes to
// one JSON object (toJSON, or encoded for its compact UTF-8 text) and decodes back; decoding names
// the key where it failed and why, and ignores keys it does not know.
namespace vantry {

// The byte strings of the protocol, each of one fixed length, sent as base64url without "=".
using SignatureBytes = std::array<std::uint8_t, 64>;  // raw ECDSA P-256 r || s
using PublicKeyBytes = std::array<std::uint8_t, 65>;  // uncompressed X9.63 P-256 point
using ProofBytes = std::array<std::uint8_t, 32>;      // HMAC-SHA256 pairing proof

// The Mac's answers to the phone's requests; the wire form is the case name.
enum class UnlockVerdict { unlocked, refused };
enum class LockVerdict { locked, refused };
enum class PairVerdict { paired, refused };
enum class UnpairVerdict { unpaired, refused };

std::string_view to_string(UnlockVerdict verdict);
std::string_view to_string(LockVerdict verdict);
std::string_view to_string(PairVerdict verdict);
std::string_view to_string(UnpairVerdict verdict);

// Mac to relay, on the WebSocket.
struct MacMessage {
  // The lock as the phone should see it: "challenge" and "lockChallenge".
  struct State {
    Announcement announcement;
    bool operator==(const State&) const = default;
  };
  // The outcome of a signed change request, naming the request it answers.
  template <class Verdict>
  struct SignedResult {
    Challenge challenge;
    SignatureBytes signature;
    Verdict result;
    bool operator==(const SignedResult&) const = default;
  };
  using UnlockResult = SignedResult<UnlockVerdict>;
  using LockResult = SignedResult<LockVerdict>;
  using UnpairResult = SignedResult<UnpairVerdict>;
  struct PairResult {
    PublicKeyBytes publicKey;
    PairVerdict result;
    bool operator==(const PairResult&) const = default;
  };

  // In the order of the "type" texts: "state", "unlockResult", "lockResult", "pairResult",
  // "unpairResult".
  std::variant<State, UnlockResult, LockResult, PairResult, UnpairResult> value;

  static MacMessage state(Announcement announcement) { return {State{announcement}}; }
  static MacMessage unlockResult(Challenge challenge, SignatureBytes signature,
                                 UnlockVerdict result) {
    return {UnlockResult{challenge, signature, result}};
  }
  static MacMessage lockResult(Challenge challenge, SignatureBytes signature, LockVerdict result) {
    return {LockResult{challenge, signature, result}};
  }
  static MacMessage pairResult(PublicKeyBytes publicKey, PairVerdict result) {
    return {PairResult{publicKey, result}};
  }
  static MacMessage unpairResult(Challenge challenge, SignatureBytes signature,
                                 UnpairVerdict result) {
    return {UnpairResult{challenge, signature, result}};
  }

  nlohmann::json toJSON() const;
  std::string encoded() const;
  [[nodiscard]] static Decoded<MacMessage> fromJSON(const nlohmann::json& value);
  // A WebSocket text frame: UTF-8 JSON.
  [[nodiscard]] static Decoded<MacMessage> fromEncoded(std::string_view text);

  bool operator==(const MacMessage&) const = default;
};

// Relay to Mac, on the WebSocket: what the phone asked for.
struct RelayMessage {
  // A change request signed by the paired phone over the action, the Mac and the challenge.
  template <ChangeSignature::Action action>
  struct Signed {
    Challenge challenge;
    SignatureBytes signature;
    bool operator==(const Signed&) const = default;
  };
  using Unlock = Signed<ChangeSignature::Action::unlock>;
  using Lock = Signed<ChangeSignature::Action::lock>;
  using Unpair = Signed<ChangeSignature::Action::unpair>;
  // The phone's key, with its proof that it knows the pairing code's secret.
  struct Pair {
    PublicKeyBytes publicKey;
    ProofBytes proof;
    bool operator==(const Pair&) const = default;
  };

  // In the order of the "type" texts: "unlock", "lock", "pair", "unpair".
  std::variant<Unlock, Lock, Pair, Unpair> value;

  static RelayMessage unlock(Challenge challenge, SignatureBytes signature) {
    return {Unlock{challenge, signature}};
  }
  static RelayMessage lock(Challenge challenge, SignatureBytes signature) {
    return {Lock{challenge, signature}};
  }
  static RelayMessage pair(PublicKeyBytes publicKey, ProofBytes proof) {
    return {Pair{publicKey, proof}};
  }
  static RelayMessage unpair(Challenge challenge, SignatureBytes signature) {
    return {Unpair{challenge, signature}};
  }

  nlohmann::json toJSON() const;
  std::string encoded() const;
  [[nodiscard]] static Decoded<RelayMessage> fromJSON(const nlohmann::json& value);
  // A WebSocket frame, text or binary (the Mac takes both kinds): UTF-8 JSON.
  [[nodiscard]] static Decoded<RelayMessage> fromEncoded(std::string_view text);
  [[nodiscard]] static Decoded<RelayMessage> fromEncoded(std::span<const std::uint8_t> bytes);

  bool operator==(const RelayMessage&) const = default;
};

// Relay to phone: the Mac's last announcement and whether its WebSocket is open. No "type".
struct ChallengeResponse {
  Announcement announcement;
  bool macOnline;

  nlohmann::json toJSON() const;
  std::string encoded() const;
  [[nodiscard]] static Decoded<ChallengeResponse> fromJSON(const nlohmann::json& value);
  [[nodiscard]] static Decoded<ChallengeResponse> fromEncoded(std::string_view text);

  bool operator==(const ChallengeResponse&) const = default;
};

// Phone to relay: a signed unlock, lock or unpair; the endpoint names the action. No "type".
struct ChangeRequest {
  Challenge challenge;
  SignatureBytes signature;

  nlohmann::json toJSON() const;
  std::string encoded() const;
  [[nodiscard]] static Decoded<ChangeRequest> fromJSON(const nlohmann::json& value);
  [[nodiscard]] static Decoded<ChangeRequest> fromEncoded(std::string_view text);

  bool operator==(const ChangeRequest&) const = default;
};

// Phone to relay: the phone's key and its pairing proof. No "type".
struct PairRequest {
  PublicKeyBytes publicKey;
  ProofBytes proof;

  nlohmann::json toJSON() const;
  std::string encoded() const;
  [[nodiscard]] static Decoded<PairRequest> fromJSON(const nlohmann::json& value);
  [[nodiscard]] static Decoded<PairRequest> fromEncoded(std::string_view text);

  bool operator==(const PairRequest&) const = default;
};

}  // namespace vantry
