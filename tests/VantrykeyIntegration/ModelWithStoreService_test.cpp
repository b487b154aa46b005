#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QProcess>

#include "VantryCore/ChangeSignature.hpp"
#include "VantryStore/ServicePhoneKeyStore.hpp"
#include "tests/VantryCore/PhoneSigner.hpp"
#include "tests/VantrykeyIntegration/ModelAndFilter.hpp"

namespace vantry {
namespace {

using ::testing::HasSubstr;

// The model on the store that the filter process keeps as the system service does.
class ModelWithStoreService : public ModelAndFilter {
 protected:
  ModelWithStoreService() : ModelAndFilter(Keeper::service) {}

  QStringList writer(const QString& prefix, int count) {
    return {QString::fromStdString(socket.string()), prefix, QString::number(count)};
  }
};

TEST_F(ModelWithStoreService, TheModelsEditsAndAnotherProcesssAllSurviveAndReachTheFilter) {
  constexpr int each = 100;
  QProcess other;
  other.start(VANTRY_SERVICE_WRITER, writer("other", each));
  ASSERT_TRUE(other.waitForStarted(timeout));
  for (int n = 0; n < each; ++n) {
    ASSERT_TRUE(perform(Edit::add(*Domain::make(fmt::format("model-{}.example", n)))));
  }
  // The model's waits run the event loop, which may have seen the writer end already.
  ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, timeout));
  ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();

  const std::size_t all = 3 + 2 * each;
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", false, all)));
  // Only change notifications make the model load the other process's last edits.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return modelState() && modelState()->blocklist().size() == all; }, timeout));
  for (int n = 0; n < each; ++n) {
    EXPECT_TRUE(modelState()->blocklist().matches(fmt::format("other-{}.example", n)));
    EXPECT_TRUE(modelState()->blocklist().matches(fmt::format("model-{}.example", n)));
  }
}

TEST_F(ModelWithStoreService, AnUnlockIsSavedOnlyWithThePhonesSignedRequest) {
  const testing::PhoneSigner phone;
  MacID::UUID uuid{};
  uuid[0] = 0x42;
  const MacID mac(uuid);
  ServicePhoneKeyStore keys(socket, log);
  ASSERT_TRUE(keys.store(mac, phone.publicKey()));
  EXPECT_EQ(keys.load().mac, mac);

  const auto named = Challenge::random();
  ASSERT_TRUE(perform(Edit::lock(700000000.0, named)));
  // The challenge is the service's, and the model shows that one, not the one it named.
  ASSERT_TRUE(modelState() && modelState()->lock().challenge());
  EXPECT_TRUE(modelState()->lock().isLocked());
  EXPECT_EQ(modelState()->blocklist(), Blocklist::defaults());
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", true, 3)));
  const auto challenge = *modelState()->lock().challenge();
  EXPECT_NE(challenge, named);
  // Pairing another phone while locked is refused by the service itself.
  EXPECT_FALSE(keys.store(mac, testing::PhoneSigner().publicKey()));

  EXPECT_FALSE(perform(Edit::unlock(challenge, Challenge::random())));
  ASSERT_TRUE(model->lastFailure());
  EXPECT_THAT(*model->lastFailure(), HasSubstr("unproven"));

  const auto action = ChangeSignature::Action::unlock;
  const SignedChange proof{action, challenge,
                           phone.sign(ChangeSignature::signedBytes(action, mac, challenge))};
  EXPECT_TRUE(perform(Edit::unlock(challenge, Challenge::random()), proof));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", false, 3)));
}

}  // namespace
}  // namespace vantry
