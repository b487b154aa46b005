/*
 * Checks how the shell's window sizes itself around a view and how it reports Escape. Each test
 * shows the pairing view in a ViewWindow with one of two sizing modes, on the fixture's engine,
 * link and model.
 */
#include "Vantrykey/Shell/ViewWindow.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

class ViewWindowTest : public PanelFixture {
 protected:
  std::unique_ptr<ViewWindow> window;

  // The presenter must exist before the view, which gets it as an initial property. Its open() is
  // not called, so no test here relies on a pairing session.
  void showPairing(ViewWindow::Sizing sizing) {
    start(stateWith(false, {}));
    pairing = std::make_unique<PairingPresenter>(*link, model);
    window = std::make_unique<ViewWindow>(&views.engine, sizing);
    window->setView(viewURL("PairingView"), {{"pairing", QVariant::fromValue(pairing.get())}});
    window->show();
    settle();
  }
  void TearDown() override {
    // The window holds the view that shows the presenter, so it goes before the base class
    // destroys the presenter and the link.
    window.reset();
    PanelFixture::TearDown();
  }
};

TEST_F(ViewWindowTest, AFixedWindowKeepsTheViewsSize) {
  showPairing(ViewWindow::Sizing::fixed);
  const QSize content = window->contentSize();
  EXPECT_EQ(content, QSize(320, 360));
  EXPECT_EQ(window->size(), content);
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(window->minimumSize(), content);
  EXPECT_EQ(window->maximumSize(), content);
}

// Where the compositor may maximise any window, the window grows and the view fills it.
TEST_F(ViewWindowTest, AGrowingWindowIsFilledByTheView) {
  showPairing(ViewWindow::Sizing::atLeastContent);
  const QSize content = window->contentSize();
  EXPECT_EQ(window->size(), content);
  EXPECT_EQ(window->minimumSize(), content);
  // Far beyond the content's 320 by 360, so the maximum does not hold the window back.
  EXPECT_GT(window->maximumSize().width(), 4000);
  EXPECT_GT(window->maximumSize().height(), 4000);

  window->setWindowStates(Qt::WindowMaximized);  // the platform gives it the whole screen
  settle();
  const QSize maximised = window->size();
  EXPECT_GT(maximised.width(), content.width());
  EXPECT_GT(maximised.height(), content.height());
  // The view's root item must take the window's new size, not stay at its own.
  EXPECT_EQ(window->rootObject()->size().toSize(), maximised);
  window->fitContent();  // a change of content keeps a maximised window's size
  EXPECT_EQ(window->size(), maximised);
}

TEST_F(ViewWindowTest, EscapeThatTheViewLeavesDismisses) {
  showPairing(ViewWindow::Sizing::fixed);
  QSignalSpy escaped(window.get(), &ViewWindow::escapePressed);
  // An ordinary key must not dismiss the window, which shows that the signal is tied to Escape.
  QTest::keyClick(window.get(), Qt::Key_A);
  EXPECT_EQ(escaped.count(), 0);
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_EQ(escaped.count(), 1);
}

}  // namespace
}  // namespace vantry
