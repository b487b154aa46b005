#pragma once

#include <QIcon>

namespace vantry {

// The tray's padlock symbols, drawn here so they look the same under every icon theme.
QIcon padlockIcon(bool locked);

}  // namespace vantry
