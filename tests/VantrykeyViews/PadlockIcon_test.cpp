#include "Vantrykey/Shell/PadlockIcon.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cstdlib>

namespace vantry {
namespace {

// A step of lightness an eye tells apart at a glance, out of 255.
constexpr int visibleStep = 64;

// The icon at a size as a tray of that colour shows it.
QImage onTray(bool locked, int size, QColor tray) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(tray);
  QPainter painter(&image);
  painter.drawPixmap(0, 0, padlockIcon(locked).pixmap(QSize(size, size)));
  return image;
}

int lightness(QRgb pixel) { return qGray(pixel); }

// The pixels whose lightness differs visibly between two images of one size.
int visiblyDifferent(const QImage& a, const QImage& b) {
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      count += std::abs(lightness(a.pixel(x, y)) - lightness(b.pixel(x, y))) >= visibleStep;
    }
  }
  return count;
}

TEST(PadlockIcon, LockedAndUnlockedTellApartOnLightAndDarkTrays) {
  struct Tray {
    const char* name;
    QColor color;
  };
  for (const Tray& tray :
       {Tray{"light", QColor(242, 242, 242)}, Tray{"dark", QColor(36, 36, 36)}}) {
    for (int size : {16, 22, 24}) {
      SCOPED_TRACE(testing::Message() << tray.name << " tray, " << size << " px");
      const QImage locked = onTray(true, size, tray.color);
      const QImage unlocked = onTray(false, size, tray.color);
      QImage empty(size, size, QImage::Format_RGB32);
      empty.fill(tray.color);
      const int area = size * size;
      // Each stands out from the tray, and they differ from each other, over a good part of
      // the icon.
      EXPECT_GE(visiblyDifferent(locked, empty), area / 5);
      EXPECT_GE(visiblyDifferent(unlocked, empty), area / 8);
      EXPECT_GE(visiblyDifferent(locked, unlocked), area / 8);
    }
  }
}

}  // namespace
}  // namespace vantry
