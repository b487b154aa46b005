/*
 * Plays the phone for the view tests: it builds the messages a phone would send, hands them to the
 * relay as arrived text and lets the model and the views catch up. Both requests first check that
 * the relay and the stored or pairing state allow them. A failed check leaves just the helper, and
 * the calling test runs on.
 */
#include "tests/VantrykeyViews/PanelFixture.hpp"

#include "tests/Vantrykey/DrainModel.hpp"

namespace vantry {

void PanelFixture::pairPhone() {
  ASSERT_FALSE(relay.unreachable) << "the phone's request needs a reachable relay";
  ASSERT_TRUE(link->pairing().has_value()) << "no pairing session is open";
  // Gives null instead of throwing once the session has left the waiting state, so the check below
  // can say why.
  const auto* waiting = std::get_if<PairingSession::Waiting>(&link->pairing()->state());
  ASSERT_NE(waiting, nullptr) << "the pairing session has already paired";
  const PublicKeyBytes publicKey = phone.publicKey();
  const auto proof = PairingProof::make(waiting->code.secret(), link->mac(), publicKey);
  relay.current().arriveText(RelayMessage::pair(publicKey, proof).encoded());
  settle();
}

void PanelFixture::phoneAsks(ChangeSignature::Action action) {
  ASSERT_FALSE(relay.unreachable) << "the phone's request needs a reachable relay";
  const StoredState::Present* present = model.stored().present();
  ASSERT_NE(present, nullptr) << "no state is stored";
  const Lock& lock = present->state.lock();
  ASSERT_TRUE(lock.challenge().has_value()) << "the stored lock holds no challenge";
  // The challenge depends on the action, and the same one goes into the signed bytes and the
  // message.
  const auto challenge = lock.announced(*lock.challenge()).challenge(action);
  ASSERT_TRUE(challenge.has_value()) << "the lock announces no challenge for this request";
  const auto signature = phone.sign(ChangeSignature::signedBytes(action, link->mac(), *challenge));
  ASSERT_TRUE(signature.has_value());
  const RelayMessage message = action == ChangeSignature::Action::lock
                                   ? RelayMessage::lock(*challenge, *signature)
                                   : RelayMessage::unlock(*challenge, *signature);
  relay.current().arriveText(message.encoded());
  settle();
}

void PanelFixture::settle() {
  // The model goes first, so that the views settle on its final state.
  drainModel(model);
  views.settle();
}

}  // namespace vantry
