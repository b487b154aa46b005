import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One amber warning box, with the way to the place that fixes it when there is one.
Rectangle {
    id: root
    property string message
    property string settingsCommand
    property string settingsExplanation
    signal settingsRequested()

    implicitHeight: content.implicitHeight + 20
    radius: 10
    color: Theme.withAlpha(Theme.amber, 0.16)
    border.color: Theme.withAlpha(Theme.amber, 0.35)

    ColumnLayout {
        id: content
        x: 10; y: 10
        width: parent.width - 20
        spacing: 8
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.triangle.fill"
                size: 12
                color: Theme.amberSymbol
            }
            Text {
                objectName: "bannerMessage"
                Layout.fillWidth: true
                text: root.message
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.primaryText
            }
        }
        SmallButton {
            objectName: "bannerSettings"
            visible: root.settingsCommand !== ""
            Layout.leftMargin: 22
            text: "Show Command"
            onClicked: root.settingsRequested()
        }
    }
}
