#include "Vantrykey/Shell/PadlockIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace vantry {

namespace {

// Mid tones, so both pieces stand out from a light tray and from a dark one alike.
const QColor brass(169, 123, 47);
const QColor steel(138, 144, 152);
const QColor ink(27, 23, 18);

// On a 24-point grid. Locked: a solid body with a keyhole, the shackle down in it. Unlocked: an
// outlined, hollow body, the shackle raised with its right leg out of the body.
QPixmap draw(bool locked, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);

  QPainterPath shackle;
  if (locked) {
    shackle.moveTo(7.5, 12);
    shackle.lineTo(7.5, 7.5);
    shackle.arcTo(QRectF(7.5, 3, 9, 9), 180, -180);
    shackle.lineTo(16.5, 12);
  } else {
    shackle.moveTo(7.5, 12);
    shackle.lineTo(7.5, 5);
    shackle.arcTo(QRectF(7.5, 0.5, 9, 9), 180, -180);
    shackle.lineTo(16.5, 6.5);
  }
  painter.setPen(QPen(steel, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(shackle);

  const QRectF body(4, 11, 16, 12);
  if (locked) {
    QPainterPath solid;
    solid.addRoundedRect(body, 2.5, 2.5);
    painter.fillPath(solid, brass);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QPointF(12, 16), 1.6, 1.6);
    painter.drawRect(QRectF(11.3, 16, 1.4, 3.5));
  } else {
    painter.setPen(QPen(brass, 2.4));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(body.adjusted(1.2, 1.2, -1.2, -1.2), 1.6, 1.6);
  }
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
