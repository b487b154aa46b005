#include "Vantrykey/Shell/ViewWindow.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <cmath>

namespace vantry {
namespace {

// Layouts compute their implicit sizes only when polished, which otherwise happens just before
// the first frame, after the window was mapped at the unpolished size. Inner layouts go first.
void polishTree(QQuickItem* item) {
  for (QQuickItem* child : item->childItems()) {
    polishTree(child);
  }
  item->ensurePolished();
}

}  // namespace

bool onWayland() { return QGuiApplication::platformName().startsWith("wayland"); }

ViewWindow::Sizing ViewWindow::platformSizing() {
  return onWayland() ? Sizing::atLeastContent : Sizing::fixed;
}

ViewWindow::ViewWindow(QQmlEngine* engine, Sizing sizing)
    : QQuickView(engine, nullptr), sizing_(sizing) {
  setResizeMode(QQuickView::SizeRootObjectToView);
  // A hidden window gives its surface back and gets a new one when shown again: Qt 6.4 on
  // Wayland may still draw into the old surface after hiding it, and a compositor ends the
  // connection when a window is made on a surface that holds a buffer.
  connect(this, &QWindow::visibleChanged, this, [this](bool visible) {
    if (!visible) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (!isVisible()) destroy();
          },
          Qt::QueuedConnection);
    }
  });
}

void ViewWindow::setView(const QUrl& url, const QVariantMap& initialProperties) {
  setInitialProperties(initialProperties);
  setSource(url);
  if (QQuickItem* root = rootObject()) {
    // Later, not while the view is still working out its size: fitting lays the view out,
    // which inside one of its bindings would loop.
    connect(root, &QQuickItem::implicitWidthChanged, this, &ViewWindow::fitContent,
            Qt::QueuedConnection);
    connect(root, &QQuickItem::implicitHeightChanged, this, &ViewWindow::fitContent,
            Qt::QueuedConnection);
    fitContent();
  }
}

QSize ViewWindow::contentSize() const {
  const QQuickItem* root = rootObject();
  if (root == nullptr) {
    return {};
  }
  return QSize(std::max(1, int(std::ceil(root->implicitWidth()))),
               std::max(1, int(std::ceil(root->implicitHeight()))));
}

void ViewWindow::fitContent() {
  QQuickItem* root = rootObject();
  if (root == nullptr) {
    return;
  }
  // A nested layout's new size may resize its parent's: settle, within reason.
  for (int pass = 0; pass < 4; ++pass) {
    const QSize before = contentSize();
    polishTree(root);
    if (contentSize() == before) {
      break;
    }
  }
  const QSize content = contentSize();
  setMinimumSize(content);
  if (sizing_ == Sizing::fixed) {
    setMaximumSize(content);
  }
  if (!(windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
    resize(content);
  }
}

void ViewWindow::focusFirstTextField() {
  if (activeFocusItem() != nullptr && activeFocusItem() != contentItem()) {
    return;
  }
  QQuickItem* first = contentItem()->nextItemInFocusChain();
  for (QQuickItem* item = first; item != nullptr && item != contentItem();) {
    if (item->inherits("QQuickTextInput")) {
      item->forceActiveFocus(Qt::OtherFocusReason);
      return;
    }
    item = item->nextItemInFocusChain();
    if (item == first) {
      return;
    }
  }
}

void ViewWindow::keyPressEvent(QKeyEvent* event) {
  QQuickView::keyPressEvent(event);
  if (!event->isAccepted() && event->key() == Qt::Key_Escape) {
    event->accept();
    emit escapePressed();
  }
}

}  // namespace vantry
