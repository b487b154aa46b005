/*
 * Checks what the pairing view shows while pairing is refused, waiting and done, and that the QR
 * code it draws can be read back. The tests start the fixture in a locked or unlocked state, open
 * a session through the link and show the view; the phone's part is played by pairPhone and
 * phoneAsks. Texts and visible items are then compared with the presenter's phase. The last two
 * tests check the QR code by itself, without a session.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include "Vantrykey/qml/QRCodeItem.hpp"
#include "tests/VantrykeyViews/PanelFixture.hpp"

namespace vantry {
namespace {

using PairingView = PanelFixture;

// Reads the QR code in a picture, or gives nothing when none can be read.
std::optional<ZXing::Result> decode(const QImage& drawn) {
  const QImage gray = drawn.convertToFormat(QImage::Format_Grayscale8);
  // The view borrows the pixels of gray, which must outlive the read. The row length is passed
  // because QImage pads rows to 4 bytes: a row 301 pixels wide takes 304.
  const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(),
                              ZXing::ImageFormat::Lum, int(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) {
    return std::nullopt;
  }
  return result;
}

TEST_F(PairingView, WhileRefusedShowsThePadlockAndTheHint) {
  start(stateWith(true, {}));
  link->beginPairing();
  ASSERT_NE(showPairingView(), nullptr);
  EXPECT_TRUE(isShown("refusedPadlock"));
  EXPECT_FALSE(isShown("qr"));
  EXPECT_EQ(textOf("title"), "Unlock this computer to pair an iPhone.");
}

TEST_F(PairingView, TheDrawnCodeDecodesToThePairingURLAtLevelM) {
  start(stateWith(false, {}));
  link->beginPairing();
  ASSERT_NE(showPairingView(), nullptr);
  // Must hold before the std::get below, which throws when the session is in another state.
  ASSERT_EQ(pairing->phase(), PairingPresenter::Phase::waiting);
  EXPECT_EQ(textOf("title"), "Scan with Vantrykey on your iPhone");
  EXPECT_FALSE(isShown("qrError"));

  const auto result = decode(views.grab());
  ASSERT_TRUE(result.has_value());
  const auto& waiting = std::get<PairingSession::Waiting>(link->pairing()->state());
  EXPECT_EQ(result->text(), waiting.code.string());
  EXPECT_EQ(result->ecLevel(), "M");
  EXPECT_TRUE(waiting.code.string().starts_with("vantry://pair?"));
  EXPECT_FALSE(pairing->glows());
}

TEST_F(PairingView, ClosingTheSessionAndPairingChangeWhatIsShown) {
  start(stateWith(false, {}));
  link->beginPairing();
  ASSERT_NE(showPairingView(), nullptr);
  // The stored state is still unlocked here: the lack of a session is enough for the refused
  // phase.
  link->endPairing();
  views.settle();
  EXPECT_EQ(pairing->phase(), PairingPresenter::Phase::refused);
  EXPECT_TRUE(isShown("refusedPadlock"));
}

TEST_F(PairingView, AfterThePhonePairsShowsTheCheckMarkAndTheAdviceOnAGlow) {
  // Has to come before pairPhone, which fails at once while the relay is unreachable.
  relay.unreachable.reset();
  start(stateWith(false, {}), /*paired=*/false, /*linkStarted=*/true);
  link->beginPairing();
  ASSERT_NE(showPairingView(), nullptr);
  ASSERT_TRUE(isShown("qr"));

  pairPhone();
  EXPECT_EQ(pairing->phase(), PairingPresenter::Phase::paired);
  EXPECT_TRUE(link->isPaired());
  EXPECT_TRUE(isShown("pairedCheck"));
  EXPECT_EQ(views.find("pairedCheck")->property("name").toString(), "checkmark.circle.fill");
  EXPECT_EQ(textOf("title"), "Paired");
  ASSERT_TRUE(isShown("advice"));
  EXPECT_EQ(textOf("advice"), "Tap your tag with iPhone to unlock this computer.");
  EXPECT_FALSE(isShown("qr"));
  EXPECT_FALSE(isShown("copyLink"));
  EXPECT_FALSE(isShown("refusedPadlock"));
  EXPECT_TRUE(views.root()->property("glows").toBool());
}

// The phone locks and unlocks while the window is open: each lock ends the session and shows the
// hint, each unlock brings up a fresh code. Many rounds, so a fault of the views' lifetimes on
// these changes shows under the address sanitizer.
TEST_F(PairingView, AnOpenWindowFollowsEachLockAndUnlock) {
  relay.unreachable.reset();
  start(stateWith(false, {}), /*paired=*/true, /*linkStarted=*/true);
  ASSERT_NE(showPairingView(), nullptr);
  panel->lock();  // a lock that holds a challenge the phone can answer
  settle();
  ASSERT_TRUE(model.stored().present()->state.lock().isLocked());

  std::set<std::string> codes;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    // Each round begins locked, at first by the panel's lock above and then by the end of the
    // round before, so the unlock is a real change.
    phoneAsks(ChangeSignature::Action::unlock);
    ASSERT_EQ(pairing->phase(), PairingPresenter::Phase::waiting);
    EXPECT_TRUE(isShown("qr"));
    EXPECT_FALSE(isShown("refusedPadlock"));
    EXPECT_EQ(textOf("title"), "Scan with Vantrykey on your iPhone");
    // The set keeps the codes of all rounds, so a code fails when it repeats any earlier one, not
    // just the last.
    EXPECT_TRUE(codes.insert(pairing->codeText().toStdString()).second) << "a stale code";
    // The picture is dropped; grabbing makes the changed view draw itself in each of its two
    // states.
    views.grab();

    phoneAsks(ChangeSignature::Action::lock);
    ASSERT_EQ(pairing->phase(), PairingPresenter::Phase::refused);
    EXPECT_FALSE(link->pairing().has_value());
    EXPECT_TRUE(isShown("refusedPadlock"));
    EXPECT_FALSE(isShown("qr"));
    EXPECT_EQ(textOf("title"), "Unlock this computer to pair an iPhone.");
    views.grab();
  }
  // The last round ended locked, so the unlock that follows would bring a new session if the
  // window were still open.
  pairing->close();
  phoneAsks(ChangeSignature::Action::unlock);
  EXPECT_FALSE(link->pairing().has_value());  // a closed window asks for no session
}

TEST(QRCode, TextTooLongForACodeShowsTheRedError) {
  ViewHarness views;
  // The largest QR code holds 2953 bytes of such text, at its lowest level of error correction, so
  // 8000 can never fit.
  ASSERT_NE(views.load("QRCode", {{"text", QString(8000, 'x')}}), nullptr);
  EXPECT_TRUE(views.find("qrError")->isVisible());
  EXPECT_EQ(views.find("qrError")->property("text").toString(), "The QR code could not be made.");
  EXPECT_FALSE(views.find("qrCard")->isVisible());
}

TEST(QRCode, ImagesHaveOnePixelPerModule) {
  const auto image = qrImage("vantry://pair?v=1");
  ASSERT_TRUE(image.has_value());
  // Version 2 is 25 wide and (25 - 17) % 4 is 0; drawn at two pixels per module it would be 50,
  // which leaves 1.
  EXPECT_EQ((image->width() - 17) % 4, 0);  // 17 + 4 per version
  EXPECT_EQ(image->width(), image->height());
}

}  // namespace
}  // namespace vantry
