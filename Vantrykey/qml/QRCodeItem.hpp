#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <optional>
#include <string_view>

namespace vantry {

// The QR code of a text at error-correction level M: one pixel per module, dark modules black,
// no quiet zone (the view's white margin is one). None when the text does not fit in a code.
std::optional<QImage> qrImage(std::string_view text);

// Draws the QR code of its text with hard module edges, scaled to its size.
class QRCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY textChanged)

 public:
  explicit QRCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  bool hasImage() const { return image_.has_value(); }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString text_;
  std::optional<QImage> image_;
};

}  // namespace vantry
