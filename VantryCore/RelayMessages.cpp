/*
 * Turns the protocol's messages and bodies into JSON objects and back. Encoding goes from toJSON
 * to the write overload for the value held, and encoded dumps the object as text. Decoding goes
 * from fromEncoded through decodeText to fromJSON, where decodeObject hands an ObjectReader to the
 * matching read overload. The reader throws Failure at the first fault, and decodeObject turns
 * that into the returned DecodingError. The bodies without a "type" use the same writers and
 * readers as the messages, so a change to one of these changes both.
 */
#include "VantryCore/RelayMessages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/JSONText.hpp"

namespace vantry {
namespace {

using nlohmann::json;

// The one set of keys of every message; keys are text only.
enum class Key { type, challenge, lockChallenge, result, publicKey, signature, proof, macOnline };

// The same texts serve writing, reading and the key named in an error. The switch has no default,
// so a compiler that warns of unhandled enumerators points here when a Key is added.
constexpr std::string_view nameOf(Key key) {
  switch (key) {
    case Key::type:
      return "type";
    case Key::challenge:
      return "challenge";
    case Key::lockChallenge:
      return "lockChallenge";
    case Key::result:
      return "result";
    case Key::publicKey:
      return "publicKey";
    case Key::signature:
      return "signature";
    case Key::proof:
      return "proof";
    case Key::macOnline:
      return "macOnline";
  }
  return "";
}

// In the order of the message variants' alternatives.
constexpr std::array<std::string_view, 5> macTypes{"state", "unlockResult", "lockResult",
                                                   "pairResult", "unpairResult"};
// A text's position is the index of its alternative, for writing and for reading alike.
constexpr std::array<std::string_view, 4> relayTypes{"unlock", "lock", "pair", "unpair"};
// These compare counts only: two texts swapped within a table would still compile, and messages
// would go out under the wrong "type".
static_assert(macTypes.size() == std::variant_size_v<decltype(MacMessage::value)>);
static_assert(relayTypes.size() == std::variant_size_v<decltype(RelayMessage::value)>);

// A verdict type without its own specialisation would get its zero value twice, so a new verdict
// needs one below.
template <class Verdict>
constexpr std::array<Verdict, 2> verdictCases{};
template <>
constexpr std::array<UnlockVerdict, 2> verdictCases<UnlockVerdict>{UnlockVerdict::unlocked,
                                                                   UnlockVerdict::refused};
template <>
constexpr std::array<LockVerdict, 2> verdictCases<LockVerdict>{LockVerdict::locked,
                                                               LockVerdict::refused};
template <>
constexpr std::array<PairVerdict, 2> verdictCases<PairVerdict>{PairVerdict::paired,
                                                               PairVerdict::refused};
template <>
constexpr std::array<UnpairVerdict, 2> verdictCases<UnpairVerdict>{UnpairVerdict::unpaired,
                                                                   UnpairVerdict::refused};

// Decoding stops at the first fault. It is thrown only inside this file and caught where a
// decoder returns.
struct Failure {
  DecodingError error;
};

// It never returns, so require may dereference its pointer after the check and oneOf needs no
// return after its loop.
[[noreturn]] void fail(DecodingError::Kind kind, Key key, std::string message) {
  throw Failure{DecodingError{kind, std::string(nameOf(key)), std::move(message)}};
}

// Reads the keys of one JSON object, failing with the key and the fault.
class ObjectReader {
 public:
  explicit ObjectReader(const json& object) : object_(object) {}

  // "lockChallenge" alone may be missing.
  const json* find(Key key) const {
    // A key whose value is null is still found; only an absent key gives a null pointer. The
    // announcement reader depends on that difference.
    const auto found = object_.find(nameOf(key));
    return found == object_.end() ? nullptr : &*found;
  }

  const json& require(Key key) const {
    const json* value = find(key);
    if (value == nullptr) {
      fail(DecodingError::Kind::keyNotFound, key, {});
    }
    return *value;
  }

  const std::string& string(Key key) const {
    const json& value = require(key);
    if (!value.is_string()) {
      fail(DecodingError::Kind::typeMismatch, key, "expected a string");
    }
    // This refers to the text inside the parsed JSON, so it holds only as long as that JSON lives.
    return value.get_ref<const std::string&>();
  }

  bool boolean(Key key) const {
    const json& value = require(key);
    // No conversion is tried: the number 1 and the text "true" both fail.
    if (!value.is_boolean()) {
      fail(DecodingError::Kind::typeMismatch, key, "expected a boolean");
    }
    return value.get<bool>();
  }

  Challenge challenge(Key key) const { return challengeFrom(require(key), key); }

  // A fixed-length byte string in canonical base64url.
  template <std::size_t length>
  std::array<std::uint8_t, length> bytes(Key key) const {
    const auto decoded = Base64URL::decode(string(key));
    // The length counts decoded bytes, not characters: for a length of 64 the text has 86
    // characters, and one that decodes to 63 bytes is refused.
    if (!decoded || decoded->size() != length) {
      fail(DecodingError::Kind::dataCorrupted, key,
           fmt::format("not {} bytes of base64url", length));
    }
    std::array<std::uint8_t, length> bytes;
    // The check above makes the sizes equal, so the copy fills the array exactly.
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return bytes;
  }

  // The position of the key's text among the given texts.
  std::size_t oneOf(Key key, std::span<const std::string_view> texts) const {
    const auto& text = string(key);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The match is exact, so "Unlock" is not "unlock".
      if (texts[i] == text) {
        return i;
      }
    }
    // The separator closes one quotation and opens the next, so the relay types read: not one of
    // "unlock", "lock", "pair", "unpair".
    fail(DecodingError::Kind::dataCorrupted, key,
         fmt::format("not one of \"{}\"", fmt::join(texts, "\", \"")));
  }

  template <class Verdict>
  Verdict verdict() const {
    const auto& cases = verdictCases<Verdict>;
    // Built in the order of the cases, so the position oneOf finds is also the index of the
    // verdict: "refused" is found at 1, and cases[1] is refused.
    const std::array<std::string_view, 2> texts{to_string(cases[0]), to_string(cases[1])};
    return cases[oneOf(Key::result, texts)];
  }

  // "challenge" must be present, if only as null; "lockChallenge" may be missing.
  Announcement announcement() const {
    // Read first, so a missing "challenge" is the fault reported even if "lockChallenge" is bad
    // too.
    const auto challenge = challengeOrNull(require(Key::challenge), Key::challenge);
    std::optional<Challenge> lockChallenge;
    // An absent key and an explicit null both leave the lock challenge empty.
    if (const json* value = find(Key::lockChallenge)) {
      lockChallenge = challengeOrNull(*value, Key::lockChallenge);
    }
    // One announcement holds the challenge of one state only, so two together have no meaning
    // here. This must come before the choice below, which would drop the lock challenge unnoticed.
    if (challenge && lockChallenge) {
      fail(DecodingError::Kind::dataCorrupted, Key::lockChallenge, "a state with both challenges");
    }
    // With both empty, as in {"challenge": null}, the result is unlocked without a challenge.
    return challenge ? Announcement::locked(*challenge) : Announcement::unlocked(lockChallenge);
  }

 private:
  static Challenge challengeFrom(const json& value, Key key) {
    auto decoded = Challenge::fromJSON(value);
    if (auto* error = std::get_if<DecodingError>(&decoded)) {
      // Sets the key under which the value was found, so the error names the field of this object.
      error->key = nameOf(key);
      throw Failure{std::move(*error)};
    }
    return std::get<Challenge>(decoded);
  }

  static std::optional<Challenge> challengeOrNull(const json& value, Key key) {
    if (value.is_null()) {
      return std::nullopt;
    }
    // Checked ahead of challengeFrom so that the message says null would have been accepted too.
    if (!value.is_string()) {
      fail(DecodingError::Kind::typeMismatch, key, "expected a string or null");
    }
    return challengeFrom(value, key);
  }

  // Not owned: the JSON must outlive the reader, as it does in decodeObject, where the reader
  // lasts only for the read call.
  const json& object_;
};

// Reads one JSON object with the given reader function; every decoder ends here.
template <class Value, class Read>
Decoded<Value> decodeObject(const json& value, Read read) {
  // Without this check an array or a number would be reported as an object lacking its first key.
  if (!value.is_object()) {
    return DecodingError{DecodingError::Kind::typeMismatch, {}, "expected an object"};
  }
  try {
    // Only Failure becomes a returned error; other exceptions, such as running out of memory, pass
    // through to the caller.
    return read(ObjectReader(value));
  } catch (Failure& failure) {
    return std::move(failure.error);
  }
}

// Text that does not parse returns the parser's error unchanged; otherwise the type's own fromJSON
// decides, so text and JSON input meet the same checks.
template <class Value>
Decoded<Value> decodeText(std::string_view text) {
  auto parsed = parseJSONText(text);
  if (auto* error = std::get_if<DecodingError>(&parsed)) {
    return std::move(*error);
  }
  return Value::fromJSON(std::get<json>(parsed));
}

json bytesJSON(std::span<const std::uint8_t> bytes) { return Base64URL::encode(bytes); }

// An empty challenge is written as null rather than left out, because the reader requires
// "challenge" to be present.
json challengeJSON(const std::optional<Challenge>& challenge) {
  return challenge ? challenge->toJSON() : json(nullptr);
}

// The cases of the two messages, each written into and read from its object; "type" is left to
// the message. Braced initialisers read the keys in order, as decoding must.

void write(const Announcement& announcement, json& object) {
  // Both keys are written, and the one that does not fit the state is null. Locked with a
  // challenge fills "challenge" and sets "lockChallenge" to null, so the output never has the two
  // together, which the reader refuses.
  const auto& challenge = announcement.challenge();
  object[nameOf(Key::challenge)] =
      challengeJSON(announcement.isLocked() ? challenge : std::nullopt);
  object[nameOf(Key::lockChallenge)] =
      challengeJSON(announcement.isLocked() ? std::nullopt : challenge);
}

void write(const MacMessage::State& state, json& object) { write(state.announcement, object); }

template <class Verdict>
void write(const MacMessage::SignedResult<Verdict>& result, json& object) {
  object[nameOf(Key::challenge)] = result.challenge.toJSON();
  object[nameOf(Key::signature)] = bytesJSON(result.signature);
  object[nameOf(Key::result)] = to_string(result.result);
}

void write(const MacMessage::PairResult& result, json& object) {
  object[nameOf(Key::publicKey)] = bytesJSON(result.publicKey);
  object[nameOf(Key::result)] = to_string(result.result);
}

// One template covers unlock, lock and unpair. The action is not among the keys written here; in a
// message the "type" tells it.
template <ChangeSignature::Action action>
void write(const RelayMessage::Signed<action>& request, json& object) {
  object[nameOf(Key::challenge)] = request.challenge.toJSON();
  object[nameOf(Key::signature)] = bytesJSON(request.signature);
}

void write(const RelayMessage::Pair& request, json& object) {
  object[nameOf(Key::publicKey)] = bytesJSON(request.publicKey);
  object[nameOf(Key::proof)] = bytesJSON(request.proof);
}

// The read overloads would differ only in their return type, which C++ cannot overload on, so this
// empty tag picks the case to read.
template <class Case>
using As = std::type_identity<Case>;

MacMessage::State read(As<MacMessage::State>, const ObjectReader& reader) {
  return {reader.announcement()};
}

template <class Verdict>
MacMessage::SignedResult<Verdict> read(As<MacMessage::SignedResult<Verdict>>,
                                       const ObjectReader& reader) {
  // If "challenge" and "result" are both bad, the error names "challenge". Each length given to
  // bytes must equal that of the field's array, or the return does not compile.
  return {reader.challenge(Key::challenge), reader.bytes<64>(Key::signature),
          reader.verdict<Verdict>()};
}

MacMessage::PairResult read(As<MacMessage::PairResult>, const ObjectReader& reader) {
  return {reader.bytes<65>(Key::publicKey), reader.verdict<PairVerdict>()};
}

template <ChangeSignature::Action action>
RelayMessage::Signed<action> read(As<RelayMessage::Signed<action>>, const ObjectReader& reader) {
  return {reader.challenge(Key::challenge), reader.bytes<64>(Key::signature)};
}

RelayMessage::Pair read(As<RelayMessage::Pair>, const ObjectReader& reader) {
  return {reader.bytes<65>(Key::publicKey), reader.bytes<32>(Key::proof)};
}

// A message: "type" names the case, the case writes the rest.
template <class Variant, std::size_t types>
json writeMessage(const Variant& value, const std::array<std::string_view, types>& typeTexts) {
  // This json type keeps its keys sorted, so the order of assignment does not show in the text: a
  // pair result dumps as "publicKey", "result", "type".
  json object = json::object();
  object[nameOf(Key::type)] = typeTexts[value.index()];
  // The write overload for each alternative must be declared above this template, or the call does
  // not find it.
  std::visit([&](const auto& alternative) { write(alternative, object); }, value);
  return object;
}

// Turns the position known at run time into the compile-time index that emplace needs. The fold
// tests each index in turn and reads only the matching case: position 2 of relayTypes, "pair",
// reads a Pair and skips the other three.
template <class Variant, std::size_t... index>
Variant readCase(std::size_t type, const ObjectReader& reader, std::index_sequence<index...>) {
  // Starts empty, so no alternative has to be built before its fields are read.
  std::optional<Variant> value;
  ((type == index
        ? void(value.emplace(std::in_place_index<index>,
                             read(As<std::variant_alternative_t<index, Variant>>{}, reader)))
        : void()),
   ...);
  // Filled by now: the position comes from a table with as many texts as the variant has
  // alternatives, so exactly one index matched.
  return std::move(*value);
}

template <class Variant, std::size_t types>
Variant readMessage(const ObjectReader& reader,
                    const std::array<std::string_view, types>& typeTexts) {
  // The "type" is settled before the case's other keys are read, so an unknown type is reported
  // ahead of faults in them.
  return readCase<Variant>(reader.oneOf(Key::type, typeTexts), reader,
                           std::make_index_sequence<types>());
}

}  // namespace

// These texts are the wire form in both directions, since the verdict reader compares against them
// too; changing one changes what is sent and what is accepted.
std::string_view to_string(UnlockVerdict verdict) {
  return verdict == UnlockVerdict::unlocked ? "unlocked" : "refused";
}
std::string_view to_string(LockVerdict verdict) {
  return verdict == LockVerdict::locked ? "locked" : "refused";
}
std::string_view to_string(PairVerdict verdict) {
  return verdict == PairVerdict::paired ? "paired" : "refused";
}
std::string_view to_string(UnpairVerdict verdict) {
  return verdict == UnpairVerdict::unpaired ? "unpaired" : "refused";
}

json MacMessage::toJSON() const { return writeMessage(value, macTypes); }
std::string MacMessage::encoded() const { return toJSON().dump(); }
Decoded<MacMessage> MacMessage::fromJSON(const json& value) {
  // The lambda runs inside decodeObject's try block, so a fault in any key comes back as a value
  // and not as an exception.
  return decodeObject<MacMessage>(value, [](const ObjectReader& reader) {
    return MacMessage{readMessage<decltype(MacMessage::value)>(reader, macTypes)};
  });
}
Decoded<MacMessage> MacMessage::fromEncoded(std::string_view text) {
  return decodeText<MacMessage>(text);
}

json RelayMessage::toJSON() const { return writeMessage(value, relayTypes); }
std::string RelayMessage::encoded() const { return toJSON().dump(); }
Decoded<RelayMessage> RelayMessage::fromJSON(const json& value) {
  return decodeObject<RelayMessage>(value, [](const ObjectReader& reader) {
    return RelayMessage{readMessage<decltype(RelayMessage::value)>(reader, relayTypes)};
  });
}
Decoded<RelayMessage> RelayMessage::fromEncoded(std::string_view text) {
  return decodeText<RelayMessage>(text);
}
Decoded<RelayMessage> RelayMessage::fromEncoded(std::span<const std::uint8_t> bytes) {
  // Views the same bytes as characters without copying them, so both kinds of frame take one
  // decoding path.
  return fromEncoded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json ChallengeResponse::toJSON() const {
  json object = json::object();
  // Adds the same two keys as a state message, without "type". Unlocked with no challenge and the
  // Mac offline gives {"challenge":null,"lockChallenge":null,"macOnline":false}.
  write(announcement, object);
  object[nameOf(Key::macOnline)] = macOnline;
  return object;
}
std::string ChallengeResponse::encoded() const { return toJSON().dump(); }
Decoded<ChallengeResponse> ChallengeResponse::fromJSON(const json& value) {
  return decodeObject<ChallengeResponse>(value, [](const ObjectReader& reader) {
    // The braces fix the order, so a fault in the announcement is reported before one in
    // "macOnline".
    return ChallengeResponse{reader.announcement(), reader.boolean(Key::macOnline)};
  });
}
Decoded<ChallengeResponse> ChallengeResponse::fromEncoded(std::string_view text) {
  return decodeText<ChallengeResponse>(text);
}

// The phone's bodies carry what the relay forwards in the messages' cases.
json ChangeRequest::toJSON() const {
  json object = json::object();
  // Unlock stands here for any signed action: the three share this writer, and the keys it writes
  // do not tell them apart.
  write(RelayMessage::Unlock{challenge, signature}, object);
  return object;
}
std::string ChangeRequest::encoded() const { return toJSON().dump(); }
Decoded<ChangeRequest> ChangeRequest::fromJSON(const json& value) {
  return decodeObject<ChangeRequest>(value, [](const ObjectReader& reader) {
    // Only the shape of Unlock is used; the decoded request does not say which action was signed.
    const auto request = read(As<RelayMessage::Unlock>{}, reader);
    return ChangeRequest{request.challenge, request.signature};
  });
}
Decoded<ChangeRequest> ChangeRequest::fromEncoded(std::string_view text) {
  return decodeText<ChangeRequest>(text);
}

json PairRequest::toJSON() const {
  json object = json::object();
  write(RelayMessage::Pair{publicKey, proof}, object);
  return object;
}
std::string PairRequest::encoded() const { return toJSON().dump(); }
Decoded<PairRequest> PairRequest::fromJSON(const json& value) {
  return decodeObject<PairRequest>(value, [](const ObjectReader& reader) {
    // A proof that decodes to 31 bytes fails here with the key "proof" and the message "not 32
    // bytes of base64url", provided the public key before it was good.
    const auto request = read(As<RelayMessage::Pair>{}, reader);
    return PairRequest{request.publicKey, request.proof};
  });
}
Decoded<PairRequest> PairRequest::fromEncoded(std::string_view text) {
  return decodeText<PairRequest>(text);
}

}  // namespace vantry
