#include "tests/VantrykeyViews/PanelFixture.hpp"

#include <algorithm>

#include "tests/Vantrykey/DrainModel.hpp"

namespace vantry {

void PanelFixture::pairPhone() {
  ASSERT_FALSE(relay.unreachable) << "the phone's request needs a reachable relay";
  ASSERT_TRUE(link->pairing().has_value()) << "no pairing session is open";
  const auto* waiting = std::get_if<PairingSession::Waiting>(&link->pairing()->state());
  ASSERT_NE(waiting, nullptr) << "the pairing session has already paired";
  const Bytes key = phoneKey();
  PublicKeyBytes publicKey;
  ASSERT_EQ(key.size(), publicKey.size());
  std::copy(key.begin(), key.end(), publicKey.begin());
  const auto proof = PairingProof::make(waiting->code.secret(), link->mac(), publicKey);
  relay.current().arriveText(RelayMessage::pair(publicKey, proof).encoded());
  settle();
}

void PanelFixture::settle() {
  drainModel(model);
  views.settle();
}

}  // namespace vantry
