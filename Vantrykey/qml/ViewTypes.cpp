/*
 * Connects the C++ side to QML: registers types under one import, puts two shared objects into an
 * engine's root context and builds the resource address of a view file. Preparing an engine
 * registers the types first.
 */
#include "Vantrykey/qml/ViewTypes.hpp"

#include <QQmlContext>

#include "Vantrykey/PadlockMotion.hpp"
#include "Vantrykey/PairingPresenter.hpp"
#include "Vantrykey/PanelPresenter.hpp"
#include "Vantrykey/qml/QRCodeItem.hpp"

namespace vantry {

void registerViewTypes() {
  // The initialiser of a local static runs once, even when threads race, so further engines skip
  // it.
  static const bool registered = [] {
    constexpr auto uri = "Vantrykey.Presenters";
    qmlRegisterType<PadlockMotion>(uri, 1, 0, "PadlockMotion");
    qmlRegisterType<QRCodeItem>(uri, 1, 0, "QRCodeItem");
    qmlRegisterUncreatableType<PairingPresenter>(uri, 1, 0, "PairingPresenter",
                                                 "made by the shell");
    qmlRegisterUncreatableType<PanelPresenter>(uri, 1, 0, "PanelPresenter", "made by the shell");
    qmlRegisterUncreatableType<ViewClock>(uri, 1, 0, "ViewClock", "given by the application");
    qmlRegisterUncreatableType<DesktopAppearance>(uri, 1, 0, "DesktopAppearance",
                                                  "given by the application");
    return true;
  }();
  (void)registered;
}

void prepareViewEngine(QQmlEngine& engine, DesktopAppearance& appearance, ViewClock& clock) {
  registerViewTypes();
  // The context keeps plain pointers and takes no ownership, so both objects must outlive the
  // engine's use of them.
  engine.rootContext()->setContextProperty("appearance", &appearance);
  engine.rootContext()->setContextProperty("viewClock", &clock);
}

QUrl viewURL(const QString& name) { return QUrl("qrc:/Vantrykey/Views/" + name + ".qml"); }

}  // namespace vantry
