/*
 * Runs the model and the real filter program as two processes on one property-list store and
 * checks that changes cross between them. The first test edits through the model and waits for the
 * filter's log line; the second lets a separate writer process save, so both sides have to notice
 * a change they did not make.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "tests/VantrykeyIntegration/ModelAndFilter.hpp"

namespace vantry {
namespace {

class ModelWithFilterProcess : public ModelAndFilter {
 protected:
  ModelWithFilterProcess() : ModelAndFilter(Keeper::userFile) {}
};

TEST_F(ModelWithFilterProcess, EditsCommittedByTheModelReachTheFilter) {
  ASSERT_TRUE(perform(Edit::add(*Domain::make("example.com"))));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", false, 4)));
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", true, 4)));
}

TEST_F(ModelWithFilterProcess, AChangeSavedByAnotherProcessReachesTheModelAndTheFilter) {
  ASSERT_TRUE(perform(Edit::lock(700000000.0, Challenge::random())));
  drain();

  QProcess writer;
  writer.start(VANTRY_STORE_WRITER,
               {QString::fromStdString(storeDirectory.string()), "writer.example"});
  ASSERT_TRUE(writer.waitForFinished(timeout)) << "the writer did not finish";
  ASSERT_EQ(writer.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();

  // Nothing the test does makes the model load: only a change notification can tell it.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return modelState() && modelState()->blocklist().matches("writer.example"); },
      timeout));
  ASSERT_NE(modelState(), nullptr);
  EXPECT_TRUE(modelState()->lock().isLocked());
  // The 3 default domains and writer.example. The lock is still there because the writer adds to
  // the state it loaded instead of starting afresh.
  EXPECT_EQ(modelState()->blocklist().size(), 4u);
  EXPECT_TRUE(filter.waitForLine(stateLine("stored", true, 4)));
}

}  // namespace
}  // namespace vantry
