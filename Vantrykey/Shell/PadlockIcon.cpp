#include "Vantrykey/Shell/PadlockIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vantry {

namespace {

// On a 24-point grid: the body, and the shackle closed or swung open to the left.
QPixmap draw(bool locked, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  const QColor brass(217, 169, 80);
  QPainterPath body;
  body.addRoundedRect(QRectF(4, 10, 16, 12), 2.5, 2.5);
  painter.fillPath(body, brass);
  QPainterPath shackle;
  if (locked) {
    shackle.moveTo(8, 10);
    shackle.lineTo(8, 7);
    shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
    shackle.lineTo(16, 10);
  } else {
    shackle.moveTo(16, 10);
    shackle.lineTo(16, 6);
    shackle.arcTo(QRectF(8, 2, 8, 8), 0, 180);
    shackle.lineTo(8, 7.5);
  }
  painter.setPen(QPen(QColor(176, 182, 189), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(shackle);
  return pixmap;
}

}  // namespace

QIcon padlockIcon(bool locked) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(draw(locked, size));
  }
  return icon;
}

}  // namespace vantry
