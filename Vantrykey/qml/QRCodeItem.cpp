/*
 * Turns text into a QR code image and paints it. Setting a new text encodes it at once and keeps
 * the result, so a repaint only scales the stored image. When encoding fails no image is kept and
 * painting draws nothing.
 */
#include "Vantrykey/qml/QRCodeItem.hpp"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace vantry {

std::optional<QImage> qrImage(std::string_view text) {
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return std::nullopt;
  }
  const int width = code->width;
  QImage image(width, width, QImage::Format_Grayscale8);
  if (image.isNull()) {
    return std::nullopt;
  }
  for (int y = 0; y < width; ++y) {
    // QImage pads rows to four bytes while the encoder's data is packed, so a 21-module code takes
    // 24 bytes a row here.
    uchar* line = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      line[x] = (code->data[y * width + x] & 1) ? 0 : 255;  // bit 0: dark module
    }
  }
  return image;
}

QRCodeItem::QRCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
}

void QRCodeItem::setText(const QString& text) {
  if (text_ == text) {
    return;
  }
  text_ = text;
  const QByteArray utf8 = text.toUtf8();
  // Replaced before textChanged goes out, because hasImage notifies through that same signal.
  image_ = qrImage(std::string_view(utf8.constData(), std::size_t(utf8.size())));
  emit textChanged();
  update();
}

void QRCodeItem::paint(QPainter* painter) {
  if (!image_) {
    return;
  }
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->drawImage(boundingRect(), *image_);
}

}  // namespace vantry
