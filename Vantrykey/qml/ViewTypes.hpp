#pragma once

#include <QQmlEngine>

#include "Vantrykey/DesktopAppearance.hpp"
#include "Vantrykey/ViewClock.hpp"

namespace vantry {

// Makes the C++ side of the views known to QML ("import Vantrykey.Presenters"); once per process.
void registerViewTypes();

// Gives the engine what every view reads: the desktop's appearance and the clock of timed steps.
void prepareViewEngine(QQmlEngine& engine, DesktopAppearance& appearance, ViewClock& clock);

// Where a view's file lands, e.g. viewURL("VantryPanel") for the panel.
QUrl viewURL(const QString& name);

}  // namespace vantry
