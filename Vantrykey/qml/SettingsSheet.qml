import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Where a banner or the key card sends the user: the command that makes the change and what it
// does, over the panel.
Item {
    id: root
    visible: false
    property string command
    property string explanation

    function show(place) {
        command = place.settingsCommand
        explanation = place.settingsExplanation
        visible = true
    }

    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.35) }
    MouseArea { anchors.fill: parent; onClicked: root.visible = false }
    WarmCard {
        anchors.centerIn: parent
        width: parent.width - 40
        height: sheetContent.implicitHeight + 24
        color: Theme.dark ? Theme.rgb(40, 34, 27) : Theme.rgb(250, 246, 240)
        ColumnLayout {
            id: sheetContent
            x: 12; y: 12
            width: parent.width - 24
            spacing: 10
            Text {
                objectName: "settingsExplanation"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: root.explanation
                font.pixelSize: 12
                color: Theme.primaryText
            }
            TextField {
                objectName: "settingsCommand"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                text: root.command
                font.family: "DejaVu Sans Mono"
                font.pixelSize: 12
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                SmallButton {
                    text: "Copy Command"
                    onClicked: { commandCopy.text = root.command; commandCopy.selectAll(); commandCopy.copy() }
                }
                SmallButton { text: "Done"; onClicked: root.visible = false }
            }
            TextEdit { id: commandCopy; visible: false }
        }
    }
}
