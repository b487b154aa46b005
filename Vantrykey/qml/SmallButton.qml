import QtQuick
import QtQuick.Controls.Basic

// A small bordered button.
Button {
    id: control
    font.pixelSize: 11
    padding: 4
    leftPadding: 10
    rightPadding: 10
    opacity: enabled ? 1 : 0.5
    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.primaryText
    }
    background: Rectangle {
        radius: 5
        color: control.down ? Theme.quaternaryFill : Qt.rgba(1, 1, 1, Theme.dark ? 0.1 : 0.7)
        border.color: Theme.divider
    }
}
