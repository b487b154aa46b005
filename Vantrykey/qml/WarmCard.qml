import QtQuick

// The card surface behind the panel's sections.
Rectangle {
    radius: 12
    color: Qt.rgba(1, 1, 1, Theme.dark ? 0.06 : 0.6)
    border.color: Theme.withAlpha(Theme.brass, 0.18)
    border.width: 1
}
