import QtQuick

// A small dot in a colour, then a line of text.
Row {
    property color color
    property alias text: label.text
    property alias font: label.font
    property alias textColor: label.color
    spacing: 6
    Rectangle {
        y: label.y + label.baselineOffset - 6
        width: 6; height: 6; radius: 3
        color: parent.color
    }
    Text {
        id: label
        width: parent.width - 12
        wrapMode: Text.Wrap
        color: Theme.secondaryText
    }
}
