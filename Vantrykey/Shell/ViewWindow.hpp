#pragma once

#include <QQuickView>
#include <QSize>

namespace vantry {

// Whether the application runs on a Wayland compositor, which places every window itself, tells
// no client where anything is, and maximises any window it likes.
bool onWayland();

// A window that shows one QML view at the view's own size (the root item's implicit size), laid
// out before it is first shown so that the window system places it by its real size. Where the
// window system honours a fixed size the window keeps exactly that size; where it does not (a
// Wayland compositor maximises any window it likes) the window may grow, and the view fills it.
class ViewWindow final : public QQuickView {
  Q_OBJECT

 public:
  enum class Sizing { fixed, atLeastContent };

  // The sizing the running window system needs.
  static Sizing platformSizing();

  ViewWindow(QQmlEngine* engine, Sizing sizing);

  // Builds the view and gives the window its size, which then follows the view's.
  void setView(const QUrl& url, const QVariantMap& initialProperties);
  // Lays the view out and gives the window the view's size.
  void fitContent();
  QSize contentSize() const;
  // Gives the keyboard to the view's first text field, unless something in the view has it.
  void focusFirstTextField();

 signals:
  // Escape was pressed and nothing in the view took it.
  void escapePressed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Sizing sizing_;
};

}  // namespace vantry
