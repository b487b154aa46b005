// vantry-phone: a command-line phone for running and testing the system on one machine.
//
//   vantry-phone --relay https://127.0.0.1:PORT [--ca CA.pem] [--dir DIR] COMMAND
//
//   pair URL                  pair with the Mac whose pairing code (vantry://pair?...) is URL;
//                             keeps the pairing and writes the NFC tag (tag.json) in DIR
//   unlock | lock | unpair    tap the tag, sign the Mac's current challenge and send the request
//   resend ACTION FILE        send a change request saved with --save-request again, unchanged
//   rekey                     replace the phone's signing key without telling the Mac
//
// Exit status: 0 when the Mac did what was asked (or already was as asked: then nothing is sent),
// 1 when it refused, 2 for every other failure.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "VantryCore/ChangeSignature.hpp"
#include "VantryCore/PairingCode.hpp"
#include "VantryCore/PairingProof.hpp"
#include "VantryCore/RelayMessages.hpp"
#include "VantryCore/RelayURLs.hpp"
#include "tools/phone/PhoneStore.hpp"
#include "tools/phone/RelayClient.hpp"
#include "tools/phone/SoftwareKey.hpp"

namespace vantry {
namespace {

using Action = ChangeSignature::Action;

// say() picks the output stream by comparing with done, and what a command returns passes
// unchanged through run() and main(), so these numbers are what a calling script sees.
constexpr int done = 0;
constexpr int refused = 1;
constexpr int failed = 2;

// Prints one line and hands the status back, so that a command can report and return in one
// statement. Only done goes to stdout; refusals and failures go to stderr.
int say(int status, const std::string& message) {
  std::fprintf(status == done ? stdout : stderr, "%s\n", message.c_str());
  return status;
}

// The relay's own explanation of an error answer, or the bare status.
std::string relayError(const RelayReply& reply) {
  // A network error comes first: without an HTTP answer there is neither a body nor a status to
  // explain.
  if (reply.networkError) {
    return fmt::format("Could not reach the relay: {}", *reply.networkError);
  }
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page, gives a
  // discarded value. is_object() is false for it, so the function falls through to the bare
  // status.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    const std::string error = body["error"];
    if (error == "mac_offline") {
      return "The Mac is offline: it is not connected to the relay.";
    }
    if (error == "mac_timeout") {
      return "The Mac did not answer in time.";
    }
    // Other codes are shown as they are with their detail. A challenge asked for a Mac that has
    // announced nothing reads "The relay refused the request (no_state): The Mac has not announced
    // its state yet." A missing detail becomes empty text.
    return fmt::format("The relay refused the request ({}): {}", error,
                       body.value("detail", std::string()));
  }
  return fmt::format("The relay answered with HTTP status {}.", reply.status);
}

std::string_view actionName(Action action) { return ChangeSignature::to_string(action); }

// The inverse of actionName: it compares with each action's own text, so the words accepted on the
// command line are the ones printed in messages. The match is exact and case-sensitive, and run()
// relies on nullopt to tell other commands from actions.
std::optional<Action> actionNamed(std::string_view name) {
  for (Action action : ChangeSignature::allActions) {
    if (actionName(action) == name) {
      return action;
    }
  }
  return std::nullopt;
}

// Carries out one command per public method, each of which returns the exit status. The pairing is
// read from the store anew by each command that needs it, so nothing is cached between calls.
class Phone {
 public:
  Phone(Relay relay, PhoneStore store, RelayClient& client)
      : relay_(std::move(relay)), store_(std::move(store)), client_(client) {}

  // Makes a new key and sends its public half with a proof made from the code's secret, the Mac's
  // identifier and that public key. The store is not touched until the Mac has answered that it
  // paired, so an attempt that fails earlier leaves an existing pairing and tag as they were.
  int pair(const std::string& url) {
    const auto code = PairingCode::fromString(url);
    if (!code) {
      return say(failed, "This is not a Vantrykey pairing code.");
    }
    const auto key = SoftwareKey::generate();
    if (!key) {
      return say(failed, "Could not make a signing key.");
    }
    const PublicKeyBytes publicKey = key->publicKey();
    const auto proof = PairingProof::make(code->secret(), code->mac(), publicKey);
    const RelayReply reply =
        client_.post(relay_.pairURL(code->mac()), PairRequest{publicKey, proof}.encoded());
    if (reply.status != 200) {
      return say(failed, relayError(reply));
    }
    const auto result = resultOf<MacMessage::PairResult>(reply);
    // The public key in the result ties the answer to this attempt. Without the comparison, a
    // result meant for another phone's key would be kept as this phone's pairing.
    if (!result || result->publicKey != publicKey) {
      return say(failed, "The relay's answer is not the Mac's answer to this pairing.");
    }
    // The Mac did answer here, so this is a refusal (1) and not a failure (2).
    if (result->result != PairVerdict::paired) {
      return say(refused, fmt::format("{} refused the pairing: the Mac may be locked, or its "
                                      "pairing window closed or already used.",
                                      code->macName()));
    }
    // The tag's secret is made only now, after the request went out, so the Mac never receives it.
    // It is kept twice, in the pairing and on the tag, and change() later requires the two to
    // match.
    const TagSecret secret = TagSecret::random();
    const Pairing pairing(secret, code->mac(), code->macName(),
                          Pairing::SigningKey::software(key->stored()));
    // The pairing is saved first, and the tag is written only if that worked, so a new tag is not
    // written for a pairing that was not kept. By now the Mac has already paired, which is why the
    // message says so although the status is failed.
    if (!store_.savePairing(pairing) || !store_.writeTag({VantryTag::record(secret)})) {
      return say(failed, "Paired, but could not keep the pairing or write the tag.");
    }
    return say(done, fmt::format("paired with {}", code->macName()));
  }

  // Checks what is on this machine first (pairing, key, tag), then fetches the challenge, signs it
  // and sends the request. A missing pairing or a wrong tag therefore ends the command before any
  // network traffic. When saveRequest is set, it names the file that gets the signed request for a
  // later resend.
  int change(Action action, const std::optional<std::string>& saveRequest) {
    const auto paired = pairedKey();
    if (!paired) {
      // No message here, because pairedKey() has already printed the reason.
      return failed;
    }
    const auto& [pairing, key] = *paired;
    const auto tag = store_.tag();
    if (!tag) {
      return say(failed, "Could not read the tag.");
    }
    // The tag is checked on the phone alone: the request carries only the challenge and the
    // signature, and the signed bytes are built without the tag's secret.
    if (const auto verdict = VantryTag::verify(*tag, pairing.secret()); !verdict.isAccepted()) {
      return say(failed, verdict.rejection()->description());
    }
    const RelayReply reply = client_.get(relay_.challengeURL(pairing.mac()));
    if (reply.status != 200) {
      return say(failed, relayError(reply));
    }
    const auto decoded = ChallengeResponse::fromEncoded(reply.body);
    if (const auto* error = std::get_if<DecodingError>(&decoded)) {
      return say(failed,
                 fmt::format("The relay's challenge is unreadable: {}", error->description()));
    }
    const auto& response = std::get<ChallengeResponse>(decoded);
    // A 200 does not mean that the Mac is reachable: the relay also answers from the last state it
    // remembers of an offline Mac. Signing that challenge would only lead to a mac_offline error
    // when the request is sent.
    if (!response.macOnline) {
      return say(failed, "The Mac is offline: it is not connected to the relay.");
    }
    const auto challenge = response.announcement.challenge(action);
    if (!challenge) {
      // Nothing to sign and nothing sent. A Mac that already is as asked counts as done, as the
      // Mac itself answers a lock that finds it locked.
      const bool isLocked = response.announcement.isLocked();
      // Only lock and unlock can find the Mac already as asked. An unpair without a challenge
      // falls through to the failure below, as does a lock for a Mac that is unlocked but
      // announces no challenge for it.
      if (action == Action::unlock && !isLocked) {
        return say(done, "already unlocked");
      }
      if (action == Action::lock && isLocked) {
        return say(done, "already locked");
      }
      return say(failed, fmt::format("The Mac announces no challenge to {}: nothing was sent.",
                                     actionName(action)));
    }
    // The signature covers the action, the Mac and the challenge together, so a change to what is
    // signed here has to be matched by what the Mac checks.
    const auto signature =
        key.sign(ChangeSignature::signedBytes(action, pairing.mac(), *challenge));
    if (!signature) {
      return say(failed, "Could not sign the request.");
    }
    const ChangeRequest request{*challenge, *signature};
    // Written before the request is sent, so that resend can repeat it even after a send that
    // failed. The temporary stream closes at the end of the statement, which flushes the text
    // first.
    if (saveRequest) {
      std::ofstream(*saveRequest) << request.encoded();
    }
    return send(action, pairing, request);
  }

  // Reads neither the tag nor a fresh challenge: the old challenge and signature go out as they
  // were saved. The action selects the endpoint and the kind of result expected, and it is not
  // compared with the file, so a saved lock request can be sent to the unlock endpoint. The
  // pairing supplies the Mac's identifier and name, but its key must still be readable.
  int resend(Action action, const std::string& file) {
    const auto paired = pairedKey();
    if (!paired) {
      return failed;
    }
    std::ifstream in(file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto decoded = ChangeRequest::fromEncoded(text);
    if (const auto* error = std::get_if<DecodingError>(&decoded)) {
      return say(failed, fmt::format("The saved request is unreadable: {}", error->description()));
    }
    return send(action, paired->first, std::get<ChangeRequest>(decoded));
  }

  // Keeps the tag secret, the Mac and its name, so the existing tag still passes the check in
  // change(). Only the signing key differs, and later requests are signed with a key whose public
  // half was not sent to the Mac.
  int rekey() {
    const auto paired = pairedKey();
    const auto key = SoftwareKey::generate();
    if (!paired || !key) {
      return failed;
    }
    const Pairing& old = paired->first;
    const Pairing pairing(old.secret(), old.mac(), old.macName(),
                          Pairing::SigningKey::software(key->stored()));
    return store_.savePairing(pairing) ? say(done, "new signing key kept; the Mac does not know it")
                                       : say(failed, "Could not keep the new key.");
  }

 private:
  // The common start of every command but pair: loads the pairing and rebuilds its signing key. It
  // prints the reason for a failure itself, so callers only return failed.
  std::optional<std::pair<Pairing, SoftwareKey>> pairedKey() const {
    const auto pairing = store_.pairing();
    if (!pairing) {
      say(failed, "This phone is not paired: run pair with the Mac's pairing code first.");
      return std::nullopt;
    }
    // Only a key of the software kind has bytes that SoftwareKey can read. A pairing with another
    // kind takes the same path as a damaged key.
    const auto key = pairing->signingKey().kind() == Pairing::SigningKey::Kind::software
                         ? SoftwareKey::fromStored(pairing->signingKey().bytes())
                         : std::nullopt;
    if (!key) {
      say(failed, "The pairing's signing key is unreadable: pair again.");
      return std::nullopt;
    }
    return std::pair{*pairing, *key};
  }

  // Posts the request and turns the Mac's answer into an exit status, for both change() and
  // resend(). HTTP 200 says only that an answer came; whether the Mac agreed is in the body.
  int send(Action action, const Pairing& pairing, const ChangeRequest& request) {
    // Whatever is neither unlock nor lock goes to the unpair URL, so a new action needs its own
    // branch here as well as a case in verdictText().
    const std::string url = action == Action::unlock ? relay_.unlockURL(pairing.mac())
                            : action == Action::lock ? relay_.lockURL(pairing.mac())
                                                     : relay_.unpairURL(pairing.mac());
    const RelayReply reply = client_.post(url, request.encoded());
    if (reply.status != 200) {
      return say(failed, relayError(reply));
    }
    const auto decoded = MacMessage::fromEncoded(reply.body);
    const auto* message = std::get_if<MacMessage>(&decoded);
    // An unreadable body, a result of another kind and a result for another request all end as
    // nullopt here and share one message.
    const auto outcome = message ? verdictText(*message, action, request) : std::nullopt;
    if (!outcome) {
      return say(failed, "The relay's answer is not the Mac's answer to this request.");
    }
    // matching() has reduced the three kinds of result to text, so the refusal is recognised by
    // its word. Any other verdict counts as done and is printed as it stands.
    if (*outcome == "refused") {
      return say(refused, fmt::format("{} refused to {}: the request is stale, or not signed by "
                                      "the paired phone.",
                                      pairing.macName(), actionName(action)));
    }
    // The pairing is forgotten only once the Mac has answered without refusing. After a refusal, a
    // timeout or a network error it stays, so the unpair can be tried again.
    if (action == Action::unpair) {
      store_.forgetPairing();
    }
    return say(done, *outcome);
  }

  // The verdict's text when the message answers exactly this request.
  static std::optional<std::string> verdictText(const MacMessage& message, Action action,
                                                const ChangeRequest& request) {
    // Generic because the three result types share these field names. A null pointer means that
    // the message is of another kind, so a lock result does not pass for an unlock even if its
    // challenge and signature were equal.
    auto matching = [&](const auto* result) -> std::optional<std::string> {
      if (!result || result->challenge != request.challenge ||
          result->signature != request.signature) {
        return std::nullopt;
      }
      return std::string(to_string(result->result));
    };
    switch (action) {
      case Action::unlock:
        return matching(std::get_if<MacMessage::UnlockResult>(&message.value));
      case Action::lock:
        return matching(std::get_if<MacMessage::LockResult>(&message.value));
      case Action::unpair:
        return matching(std::get_if<MacMessage::UnpairResult>(&message.value));
    }
    return std::nullopt;
  }

  // Checks only that the body decodes and holds this kind of result. Unlike verdictText(), it does
  // not check which request is answered; that is left to the caller, as pair() does with the
  // public key.
  template <class Result>
  static std::optional<Result> resultOf(const RelayReply& reply) {
    const auto decoded = MacMessage::fromEncoded(reply.body);
    const auto* message = std::get_if<MacMessage>(&decoded);
    const auto* result = message ? std::get_if<Result>(&message->value) : nullptr;
    return result ? std::optional(*result) : std::nullopt;
  }

  Relay relay_;
  PhoneStore store_;
  // Not owned: the client must outlive the phone. run() ensures this by declaring it first.
  RelayClient& client_;
};

// The command line wins over the environment. An option given with an empty value is returned as
// empty text and does not fall back to the variable, whereas an empty variable counts as not set.
std::optional<std::string> optionOrEnvironment(const QCommandLineParser& parser,
                                               const QCommandLineOption& option,
                                               const char* variable) {
  if (parser.isSet(option)) {
    return parser.value(option).toStdString();
  }
  const QString value = QProcessEnvironment::systemEnvironment().value(variable);
  return value.isEmpty() ? std::nullopt : std::optional(value.toStdString());
}

// Settles the relay's address and the trusted authority before it looks at the command word.
// Commands are then matched by word and exact number of arguments, so "pair" without a URL or
// "unlock now" ends at the last line as an unknown command.
int run(QCoreApplication& app) {
  QCommandLineParser parser;
  parser.setApplicationDescription("A phone that pairs with, locks and unlocks a Mac.");
  parser.addHelpOption();
  const QCommandLineOption relayOption("relay", "The relay's base URL (or $VANTRY_RELAY_URL).",
                                       "url");
  const QCommandLineOption caOption("ca", "An extra authority to trust (or $VANTRY_RELAY_CA).",
                                    "file");
  const QCommandLineOption dirOption("dir", "Where the phone keeps its pairing and tag.", "dir",
                                     QDir::homePath() + "/.local/share/vantry-phone");
  const QCommandLineOption saveOption("save-request", "Also write the signed request here.",
                                      "file");
  const QCommandLineOption timeoutOption("timeout-ms", "How long to wait for the relay.", "ms",
                                         "20000");
  parser.addOptions({relayOption, caOption, dirOption, saveOption, timeoutOption});
  parser.addPositionalArgument("command",
                               "pair URL, unlock, lock, unpair, resend ACTION FILE, rekey");
  // process() ends the program itself for --help and for options not declared above, so the code
  // below need not handle either.
  parser.process(app);

  const QStringList arguments = parser.positionalArguments();
  if (arguments.isEmpty()) {
    return say(failed,
               "Give a command: pair URL, unlock, lock, unpair, resend ACTION FILE, rekey.");
  }
  const auto base = optionOrEnvironment(parser, relayOption, "VANTRY_RELAY_URL");
  // A missing address and one that Relay does not accept both end as an empty relay and share one
  // message.
  const auto relay = base ? Relay::fromBaseURL(*base) : std::nullopt;
  if (!relay) {
    return say(failed, "Give the relay's base URL (an https URL with a host) with --relay.");
  }
  // An authority file that cannot be read is reported before the phone's store is opened or
  // anything is sent.
  RelayClient client(optionOrEnvironment(parser, caOption, "VANTRY_RELAY_CA"),
                     std::chrono::milliseconds(parser.value(timeoutOption).toLongLong()));
  if (!client.hasTrust()) {
    return say(failed, "Could not read the authority file given with --ca.");
  }
  Phone phone(*relay, PhoneStore(parser.value(dirOption).toStdString()), client);

  const std::string command = arguments[0].toStdString();
  if (command == "pair" && arguments.size() == 2) {
    return phone.pair(arguments[1].toStdString());
  }
  // The action words are themselves commands. --save-request is looked at only here, so it has no
  // effect on pair, resend or rekey.
  if (const auto action = actionNamed(command); action && arguments.size() == 1) {
    const auto save = parser.isSet(saveOption)
                          ? std::optional(parser.value(saveOption).toStdString())
                          : std::nullopt;
    return phone.change(*action, save);
  }
  if (command == "resend" && arguments.size() == 3) {
    // An unknown ACTION leaves this block and is reported at the end as the unknown command
    // "resend".
    if (const auto action = actionNamed(arguments[1].toStdString())) {
      return phone.resend(*action, arguments[2].toStdString());
    }
  }
  if (command == "rekey" && arguments.size() == 1) {
    return phone.rekey();
  }
  return say(failed, fmt::format("Unknown command: {}", command));
}

}  // namespace
}  // namespace vantry

int main(int argc, char** argv) {
  // Qt's network thread may still be ending when main returns (its wait ends before the thread
  // has run its exit handlers, and those reach into OpenSSL): OpenSSL must not tear itself down
  // at exit underneath it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Made only after the OpenSSL call, since OpenSSL decides about its exit handler when it is
  // first initialised, and before run(), whose parser reads the arguments from the application
  // object.
  QCoreApplication app(argc, argv);
  return vantry::run(app);
}
