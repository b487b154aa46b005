/*
 * Pins down the names, property texts and order of the product events, along with the codes of the
 * failures. Events are built through named factories, compared by case and payload, and reduced to
 * a name and a property map for sending. Changing a text here changes what is sent.
 */
#include "VantryTelemetry/ProductEvent.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "VantryTelemetry/Failure.hpp"

namespace vantry {
namespace {

using Properties = std::map<std::string, std::string>;

TEST(ProductEvent, NamesAndProperties) {
  struct Row {
    ProductEvent event;
    std::string_view name;
    Properties properties;
  };
  const Row rows[] = {
      {ProductEvent::pairingFinished(ProductEvent::PairingOutcome::refusedLocked),
       "pairing_finished",
       {{"outcome", "refused_locked"}}},
      {ProductEvent::appLaunched(), "app_launched", {}},
      {ProductEvent::filterActivation(ProductEvent::FilterActivation::needsReboot),
       "filter_activation",
       {{"status", "needs_reboot"}}},
      {ProductEvent::unlockFailed(ProductEvent::UnlockFailure::challengeMismatch),
       "unlock_failed",
       {{"reason", "challenge_mismatch"}}},
      {ProductEvent::lockFailed(ProductEvent::LockFailure::unsupported),
       "lock_failed",
       {{"reason", "unsupported"}}},
      {ProductEvent::alreadyUnlocked(), "already_unlocked", {}},
      {ProductEvent::pairingStarted(), "pairing_started", {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.event.name(), row.name);
    EXPECT_EQ(row.event.properties(), row.properties) << row.name;
  }
}

TEST(ProductEvent, AllEventsListsEveryPayloadValueThenThePlainCasesInOrder) {
  const auto& all = ProductEvent::allEvents();
  // Payload events come first: 11 unlock failures (0 to 10), 10 lock failures (11 to 20), 10
  // pairing outcomes (21 to 30) and 4 filter activations (31 to 34). The 9 plain cases fill 35 to
  // 43, which makes 44. Adding a value shifts every index after it.
  ASSERT_EQ(all.size(), 44u);
  EXPECT_EQ(all[0], ProductEvent::unlockFailed(ProductEvent::UnlockFailure::noPhonePaired));
  EXPECT_EQ(all[10], ProductEvent::unlockFailed(ProductEvent::UnlockFailure::signing));
  EXPECT_EQ(all[11], ProductEvent::lockFailed(ProductEvent::LockFailure::noPhonePaired));
  EXPECT_EQ(all[21], ProductEvent::pairingFinished(ProductEvent::PairingOutcome::paired));
  EXPECT_EQ(all[31], ProductEvent::filterActivation(ProductEvent::FilterActivation::activated));
  EXPECT_EQ(all[35], ProductEvent::appLaunched());
  EXPECT_EQ(all[43], ProductEvent::pairingStarted());

  // Every event is distinct, and so is its name with its properties: the wire form loses nothing.
  EXPECT_EQ(std::unordered_set<ProductEvent>(all.begin(), all.end()).size(), 44u);
  // Two events with the same name and properties would collapse into one entry and bring the count
  // below 44.
  std::set<std::pair<std::string, Properties>> wireForms;
  for (const auto& event : all) wireForms.emplace(event.name(), event.properties());
  EXPECT_EQ(wireForms.size(), 44u);
}

TEST(ProductEvent, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(ProductEvent::locked(), ProductEvent::locked());
  // Neither event has a payload, so the case alone must tell them apart.
  EXPECT_NE(ProductEvent::locked(), ProductEvent::lockSucceeded());
  // The same payload text under two cases is still two events.
  EXPECT_NE(ProductEvent::unlockFailed(ProductEvent::UnlockFailure::stale),
            ProductEvent::lockFailed(ProductEvent::LockFailure::stale));
}

TEST(Failure, TextsAreTheFixedCodes) {
  EXPECT_EQ(to_string(Failure::filterLoadFailed), "filter_load_failed");
  EXPECT_EQ(to_string(Failure::storedStateCorrupt), "stored_state_corrupt");
  EXPECT_EQ(to_string(Failure::updateFailed), "update_failed");
  EXPECT_EQ(to_string(Failure::relayUnexpectedResponse), "relay_unexpected_response");
  // A set drops repeats, so two failures sharing a code would leave fewer texts than failures.
  std::set<std::string_view> texts;
  for (auto failure : allFailures) texts.insert(to_string(failure));
  EXPECT_EQ(texts.size(), allFailures.size());
}

}  // namespace
}  // namespace vantry
