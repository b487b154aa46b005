#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <memory>

#include "Vantrykey/DesktopAppearance.hpp"
#include "Vantrykey/ViewClock.hpp"
#include "Vantrykey/qml/ViewTypes.hpp"
#include "tests/Support/VirtualClock.hpp"
#include "tests/VantrykeyViews/VirtualAnimationDriver.hpp"

namespace vantry {

// Real QML views in an offscreen window, in virtual time (their QML animations too); every QML
// warning fails the test.
class ViewHarness {
 public:
  VirtualClock time;
  ViewClock clock{time};
  VirtualAnimationDriver animations{time};
  DesktopAppearance appearance;
  QQmlEngine engine;

  ViewHarness() {
    animations.install();
    prepareViewEngine(engine, appearance, clock);
    QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
      for (const QQmlError& warning : warnings) {
        ADD_FAILURE() << warning.toString().toStdString();
      }
    });
  }

  ~ViewHarness() {
    root_.reset();
    window_.reset();
    animations.uninstall();
  }

  // Moves time forward frame by frame, stepping the QML animations with it.
  void advance(Clock::Duration duration) {
    constexpr Clock::Duration frame{16};
    while (duration.count() > 0) {
      const Clock::Duration step = std::min(duration, frame);
      time.advance(step);
      if (animations.isRunning()) {  // as a timer ticks only while animations run
        animations.advance();
      }
      QCoreApplication::processEvents();
      duration -= step;
    }
  }

  // Whether any QML animation still runs, and so would keep the application awake.
  bool animating() const { return animations.isRunning(); }

  // Builds the view with its initial properties and shows it in a window of its size.
  QQuickItem* load(const QString& name, const QVariantMap& properties = {}) {
    QQmlComponent component(&engine, viewURL(name));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    QObject* object = component.createWithInitialProperties(properties);
    if (object == nullptr) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    root_.reset(qobject_cast<QQuickItem*>(object));
    window_ = std::make_unique<QQuickWindow>();
    window_->setColor(Qt::transparent);
    root_->setParentItem(window_->contentItem());
    window_->resize(std::max(1, int(root_->width())), std::max(1, int(root_->height())));
    window_->show();
    settle();
    return root_.get();
  }

  // Lets bindings, layout and the scene graph catch up.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      if (root_ && window_) {
        window_->resize(std::max(1, int(root_->width())), std::max(1, int(root_->height())));
      }
    }
  }

  QImage grab() {
    settle();
    return window_->grabWindow();
  }

  // Every item of the view with this object name, in the visual tree (where repeated and
  // flicked items live) and among the view's own objects (menus and their entries).
  QList<QQuickItem*> findAll(const QString& objectName) const {
    QList<QQuickItem*> found;
    if (root_) {
      collect(root_.get(), objectName, found);
      for (QQuickItem* item : root_->findChildren<QQuickItem*>(objectName)) {
        if (!found.contains(item)) {
          found.append(item);
        }
      }
    }
    return found;
  }
  QQuickItem* find(const QString& objectName) const {
    const QList<QQuickItem*> found = findAll(objectName);
    return found.isEmpty() ? nullptr : found.front();
  }

  QQuickItem* root() const { return root_.get(); }

 private:
  static void collect(QQuickItem* item, const QString& objectName, QList<QQuickItem*>& found) {
    if (item->objectName() == objectName) {
      found.append(item);
    }
    for (QQuickItem* child : item->childItems()) {
      collect(child, objectName, found);
    }
  }

  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
};

}  // namespace vantry
