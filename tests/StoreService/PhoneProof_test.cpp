/*
 * Checks that a locked filter opens only for a signature by the paired phone over the right
 * action, the right Mac and the challenge the service holds at that moment, and that a signature
 * once used opens nothing later. The fixture sets up the filter, pairs a phone whose key the test
 * holds, and locks; the tests then send proofs that are right or wrong in one respect and compare
 * the refusal. The challenge is read back from the service after each lock, because it need not be
 * the one the client named. Most checks end by reading the stored state again.
 */
#include <gtest/gtest.h>

#include "VantryCore/Base64URL.hpp"
#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/StoreWire.hpp"
#include "VantryStore/StoredPhoneKey.hpp"
#include "tests/StoreService/StoreServiceFixture.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"

namespace vantry {
namespace {

using Action = ChangeSignature::Action;

// Takes the first bytes of a random challenge, which must be at least as long as the UUID because
// copy_n does not check.
MacID randomMac() {
  MacID::UUID uuid;
  const auto bytes = Challenge::random().bytes();
  std::copy_n(bytes.begin(), uuid.size(), uuid.begin());
  return MacID(uuid);
}

// A filter set up and paired with a phone, then locked: the service's challenge is the one the
// phone signs.
class PhoneProofTest : public StoreServiceFixture {
 protected:
  testing::PhoneSigner phone;
  MacID mac = randomMac();
  // The challenge that the tests sign and that unlock() names. SetUp replaces the starting value
  // with the one the service holds after locking; a later lock() does not update it.
  Challenge lockChallenge = Challenge::random();

  void SetUp() override {
    StoreServiceFixture::SetUp();
    setUpFilter();
    // Pairing has to come before the lock, since a locked and enabled filter refuses a new phone
    // with "locked".
    ASSERT_EQ(pair(phone), (nlohmann::json{{"result", "saved"}}));
    lockChallenge = lock();
  }

  // Locks through the model's commit, naming `named` as the next challenge; the one the service
  // holds then.
  Challenge lock(const Challenge& named = Challenge::random()) {
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(commit(Edit::lock(700000000.0, named)), std::nullopt);
    const auto state = storedState();
    EXPECT_TRUE(state.lock().isLocked());
    return state.lock().challenge().value_or(named);
  }

  nlohmann::json pair(const testing::PhoneSigner& signer) {
    return ask({{"request", "pair"},
                {"mac", mac.lowercased()},
                {"phoneKey", Base64URL::encode(signer.publicKey())}});
  }

  // Signer, action, challenge and Mac are separate so that a test can get just one of them wrong.
  // The Mac goes into the signed bytes but not into the message, so a wrong one shows only as a
  // signature that does not verify.
  SignedChange signedBy(const testing::PhoneSigner& signer, Action action,
                        const Challenge& challenge, const MacID& on) const {
    return {action, challenge, signer.sign(ChangeSignature::signedBytes(action, on, challenge))};
  }
  SignedChange signedChange(Action action, const Challenge& challenge) const {
    return signedBy(phone, action, challenge, mac);
  }

  // The service's answer, with the challenge of a saved one left out.
  nlohmann::json unlock(const std::optional<SignedChange>& proof) {
    // The edit names `lockChallenge` whatever the proof says, so a test varies the challenge
    // through the proof alone.
    nlohmann::json request{
        {"request", "edit"},
        {"edit", StoreWire::encode(Edit::unlock(lockChallenge, Challenge::random()))}};
    if (proof) {
      request["proof"] = StoreWire::encode(*proof);
    }
    auto answer = ask(request);
    // The challenge is random and could not be compared with a fixed answer. Erasing it from a
    // refusal that has none changes nothing.
    answer.erase("challenge");
    return answer;
  }

  // Asks through a new client that loads the configuration from the service, so nothing remembered
  // by an earlier client counts. A configuration without vendor entries reads as not paired.
  bool isPaired() {
    ServiceConfigurationStore reader(socket);
    EXPECT_EQ(await(reader, &FilterConfigurationStore::loadFromPreferences), std::nullopt);
    const auto configuration = reader.providerConfiguration();
    return configuration && configuration->vendorConfiguration &&
           configuration->vendorConfiguration->contains(StoredPhoneKey::phoneKeyKey);
  }
};

TEST_F(PhoneProofTest, OnlyThePhonesSignatureOverTheCurrentChallengeUnlocks) {
  const testing::PhoneSigner otherPhone;
  auto flipped = signedChange(Action::unlock, lockChallenge);
  // Flips the lowest bit of the last byte: the length, the action and the challenge stay right,
  // and only the signature is wrong.
  flipped.signature.back() ^= 1;
  // Each case is wrong in one respect, so its refusal tells which check stopped it. The signature
  // over another challenge is genuinely the phone's, and is still refused for the challenge.
  const struct {
    const char* name;
    std::optional<SignedChange> proof;
    const char* refusal;
  } refused[] = {
      {"no proof", std::nullopt, "unproven"},
      {"a lock request's signature", signedChange(Action::lock, lockChallenge), "unproven"},
      {"another challenge", signedChange(Action::unlock, Challenge::random()), "challengeMismatch"},
      {"another phone's key", signedBy(otherPhone, Action::unlock, lockChallenge, mac),
       "badSignature"},
      {"another Mac", signedBy(phone, Action::unlock, lockChallenge, randomMac()), "badSignature"},
      {"a changed signature", flipped, "badSignature"},
  };
  for (const auto& attempt : refused) {
    EXPECT_EQ(unlock(attempt.proof), (nlohmann::json{{"refusal", attempt.refusal}}))
        << attempt.name;
  }
  EXPECT_TRUE(storedState().lock().isLocked());

  // Sent after six refusals, this also shows that failed attempts do not use up the challenge.
  const auto valid = signedChange(Action::unlock, lockChallenge);
  EXPECT_EQ(unlock(valid), (nlohmann::json{{"result", "saved"}}));
  EXPECT_FALSE(storedState().lock().isLocked());

  // Locked again: the used signature is stale now.
  lock();
  EXPECT_EQ(unlock(valid), (nlohmann::json{{"refusal", "challengeMismatch"}}));
  EXPECT_TRUE(storedState().lock().isLocked());
}

TEST_F(PhoneProofTest, TheClientSendsTheProofWithItsUnlock) {
  // commit gives nothing on success and an error otherwise, so has_value() means that the unlock
  // was refused.
  EXPECT_TRUE(commit(Edit::unlock(lockChallenge, Challenge::random())).has_value())
      << "an unlock without a proof was saved";
  EXPECT_TRUE(commit(Edit::unlock(lockChallenge, Challenge::random()),
                     signedChange(Action::lock, lockChallenge))
                  .has_value())
      << "an unlock with a lock request's signature was saved";
  EXPECT_EQ(commit(Edit::unlock(lockChallenge, Challenge::random()),
                   signedChange(Action::unlock, lockChallenge)),
            std::nullopt);
  EXPECT_FALSE(storedState().lock().isLocked());
}

TEST_F(PhoneProofTest, UnpairingTakesThePhonesSignatureAndUnlocksALockedMac) {
  const auto forged = signedBy(testing::PhoneSigner(), Action::unpair, lockChallenge, mac);
  EXPECT_EQ(ask({{"request", "unpair"}, {"proof", StoreWire::encode(forged)}}),
            (nlohmann::json{{"refusal", "badSignature"}}));
  EXPECT_TRUE(isPaired());

  // As the relay link unpairs a locked Mac: the unlock with the unpair request, then the key.
  const auto unpair = signedChange(Action::unpair, lockChallenge);
  // One proof does both here: signed for unpairing, it is accepted with an unlock edit, and the
  // service drops the phone's key as well.
  EXPECT_EQ(commit(Edit::unlock(lockChallenge, Challenge::random()), unpair), std::nullopt);
  EXPECT_FALSE(storedState().lock().isLocked());
  EXPECT_FALSE(isPaired());
  // With no phone paired there is nothing left to forget, so the repeated request is answered as
  // unchanged rather than refused.
  EXPECT_EQ(ask({{"request", "unpair"}, {"proof", StoreWire::encode(unpair)}}),
            (nlohmann::json{{"result", "unchanged"}}));
}

TEST_F(PhoneProofTest, ANewPairingWhileLockedWaitsForAnAdministratorToSwitchTheFilterOff) {
  const testing::PhoneSigner newPhone;
  EXPECT_EQ(pair(newPhone), (nlohmann::json{{"refusal", "locked"}}));
  // The old phone still unlocks, the new one does not.
  EXPECT_EQ(unlock(signedBy(newPhone, Action::unlock, lockChallenge, mac)),
            (nlohmann::json{{"refusal", "badSignature"}}));

  ASSERT_EQ(ask({{"request", "filter"}, {"enabled", false}}),
            (nlohmann::json{{"result", "saved"}}));  // this test runs as root
  EXPECT_EQ(pair(newPhone), (nlohmann::json{{"result", "saved"}}));
  // The proof is over the challenge from SetUp, so neither switching the filter off nor the new
  // pairing has replaced the lock's challenge.
  EXPECT_EQ(unlock(signedBy(newPhone, Action::unlock, lockChallenge, mac)),
            (nlohmann::json{{"result", "saved"}}));
}

// What happens between the phone's unlock and its replay, which finds the computer locked.
enum class Interlude { newLock, restart, failClosedStart, unpairAndPairAgain };

// Runs one replay test once for each interlude. Whatever the interlude, it has to leave the
// computer locked, since on an unlocked one the replay would prove nothing.
class SpentProofTest : public PhoneProofTest, public ::testing::WithParamInterface<Interlude> {
 protected:
  // A client may name any challenge in its lock, the spent one among them.
  void between(const Challenge& spent) {
    switch (GetParam()) {
      case Interlude::newLock:
        lock(spent);
        return;
      case Interlude::restart:
        startService();
        // The lock names the spent challenge after the restart, so the service must keep it from
        // becoming current again without relying on what the earlier run had in memory.
        lock(spent);
        return;
      case Interlude::failClosedStart:
        // The service is stopped before its files are touched, and both the store and its last
        // good copy are damaged so that neither can supply the old state. It then comes up locked
        // by itself, without a call to lock().
        stopService();
        damageRecord(ConfigurationFile::fileName);
        damageRecord(StoreKeeper::lastGoodFileName);
        startService();
        return;
      case Interlude::unpairAndPairAgain: {
        // Unpairing needs a proof over the challenge held now, which the unlock has changed.
        // Pairing the same phone again brings back the same key, so the spent signature would
        // still verify and only its challenge can give it away.
        const auto unpair = signedChange(Action::unpair, *storedState().lock().challenge());
        ASSERT_EQ(ask({{"request", "unpair"}, {"proof", StoreWire::encode(unpair)}}),
                  (nlohmann::json{{"result", "saved"}}));
        ASSERT_EQ(pair(phone), (nlohmann::json{{"result", "saved"}}));
        lock(spent);
        return;
      }
    }
  }
};

TEST_P(SpentProofTest, ReplayedItUnlocksNothing) {
  const auto spent = signedChange(Action::unlock, lockChallenge);
  ASSERT_EQ(unlock(spent), (nlohmann::json{{"result", "saved"}}));
  between(lockChallenge);
  // An ASSERT that fails inside between() leaves only that function, so the test has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(storedState().lock().isLocked());

  EXPECT_EQ(unlock(spent), (nlohmann::json{{"refusal", "challengeMismatch"}}));
  EXPECT_TRUE(storedState().lock().isLocked());
}

INSTANTIATE_TEST_SUITE_P(After, SpentProofTest,
                         ::testing::Values(Interlude::newLock, Interlude::restart,
                                           Interlude::failClosedStart,
                                           Interlude::unpairAndPairAgain),
                         [](const auto& info) {
                           switch (info.param) {
                             case Interlude::newLock:
                               return "ANewLock";
                             case Interlude::restart:
                               return "ARestart";
                             case Interlude::failClosedStart:
                               return "AFailClosedStart";
                             case Interlude::unpairAndPairAgain:
                               // The last interlude leaves the switch and takes its name from the
                               // return below, which also gives the lambda a value on every path.
                               break;
                           }
                           return "AnUnpairAndANewPairing";
                         });

TEST_F(PhoneProofTest, ASpentUnpairForgetsNoLaterPairing) {
  ASSERT_EQ(unlock(signedChange(Action::unlock, lockChallenge)),
            (nlohmann::json{{"result", "saved"}}));
  // Read after the unlock, which put a new challenge in place of `lockChallenge`.
  const auto unpair = signedChange(Action::unpair, *storedState().lock().challenge());
  ASSERT_EQ(ask({{"request", "unpair"}, {"proof", StoreWire::encode(unpair)}}),
            (nlohmann::json{{"result", "saved"}}));
  ASSERT_EQ(pair(phone), (nlohmann::json{{"result", "saved"}}));

  // The same phone is paired again, so the signature itself is still valid; the refusal rests on
  // the challenge alone, and the new pairing stays.
  EXPECT_EQ(ask({{"request", "unpair"}, {"proof", StoreWire::encode(unpair)}}),
            (nlohmann::json{{"refusal", "challengeMismatch"}}));
  EXPECT_TRUE(isPaired());
}

TEST_F(PhoneProofTest, TheFailClosedLockHasAChallengeOfItsOwnThatTheUnlockMustSign) {
  stopService();
  damageRecord(ConfigurationFile::fileName);
  damageRecord(StoreKeeper::lastGoodFileName);
  startService();
  const auto state = storedState();
  ASSERT_TRUE(state.lock().isLocked());
  ASSERT_TRUE(state.lock().challenge()) << "the fail-closed lock holds no challenge";
  // Were it the same as before, a proof signed for the earlier lock would open this one too.
  EXPECT_NE(*state.lock().challenge(), lockChallenge);

  EXPECT_EQ(unlock(signedChange(Action::unlock, Challenge::random())),
            (nlohmann::json{{"refusal", "challengeMismatch"}}));
  EXPECT_EQ(unlock(signedChange(Action::unlock, lockChallenge)),
            (nlohmann::json{{"refusal", "challengeMismatch"}}));
  EXPECT_TRUE(storedState().lock().isLocked());
  // The edit still names the old `lockChallenge`, yet it is saved: what has to match the service's
  // challenge is the one in the signed proof.
  EXPECT_EQ(unlock(signedChange(Action::unlock, *state.lock().challenge())),
            (nlohmann::json{{"result", "saved"}}));
  EXPECT_FALSE(storedState().lock().isLocked());
}

}  // namespace
}  // namespace vantry
