import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantrykey.Presenters

// The lock button and the key card: the paired iPhone, advice, and the way to pair.
ColumnLayout {
    id: root
    required property PanelPresenter panel
    readonly property var view: panel.keySection
    signal settingsRequested(var place)
    spacing: 12

    BrassButton {
        objectName: "lockButton"
        visible: root.view.showsLockButton
        Layout.fillWidth: true
        Layout.preferredHeight: 34
        prominent: true
        symbol: "lock.fill"
        text: "Lock"
        onClicked: root.panel.lock()
    }

    WarmCard {
        objectName: "keyCard"
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 24
        ColumnLayout {
            id: card
            x: 12; y: 12
            width: parent.width - 24
            spacing: 10
            RowLayout {
                spacing: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: cardTitle.text + ", " + advice.text
                Rectangle {
                    Layout.preferredWidth: 36; Layout.preferredHeight: 36
                    Layout.alignment: Qt.AlignVCenter
                    radius: 9
                    color: Theme.quaternaryFill
                    gradient: root.view.isPaired ? brassTile : null
                    Gradient {
                        id: brassTile
                        orientation: Gradient.Vertical
                        GradientStop { position: 0; color: Theme.brassGradient[0] }
                        GradientStop { position: 0.4; color: Theme.brassGradient[1] }
                        GradientStop { position: 0.8; color: Theme.brassGradient[2] }
                        GradientStop { position: 1; color: Theme.brassGradient[3] }
                    }
                    Symbol {
                        anchors.centerIn: parent
                        name: root.view.symbol
                        size: 15
                        color: root.view.isPaired ? Theme.darkInk : Theme.secondaryText
                        Accessible.ignored: true
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        id: cardTitle
                        objectName: "keyTitle"
                        Layout.fillWidth: true
                        text: root.view.title
                        font { pixelSize: 13; weight: Font.DemiBold }
                        color: Theme.primaryText
                    }
                    Text {
                        id: advice
                        objectName: "keyAdvice"
                        Layout.fillWidth: true
                        text: root.view.advice
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Theme.secondaryText
                    }
                }
            }
            Rectangle {
                visible: root.view.showsOffline
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Theme.divider
            }
            StatusDot {
                objectName: "offline"
                visible: root.view.showsOffline
                Layout.fillWidth: true
                color: Theme.orange
                text: "This computer is offline. A tap on your tag unlocks it once it reconnects."
                font.pixelSize: 11
            }
            SmallButton {
                objectName: "keySettings"
                visible: root.view.showsSettings
                Layout.leftMargin: 48
                text: "Show Command"
                onClicked: root.settingsRequested({ settingsCommand: root.view.settingsCommand, settingsExplanation: root.view.settingsExplanation })
            }
            BrassButton {
                objectName: "pairButton"
                visible: root.view.showsPairButton
                Layout.fillWidth: true
                Layout.preferredHeight: 34
                prominent: true
                symbol: "iphone"
                text: "Pair iPhone…"
                onClicked: root.panel.showPairing()
            }
        }
    }
}
