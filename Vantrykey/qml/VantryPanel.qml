import QtQuick
import QtQuick.Layouts
import Vantrykey.Presenters

// The whole control panel: the tray item's drop-down and the content of the panel window.
WarmBackground {
    id: root
    required property PanelPresenter panel
    implicitWidth: 340
    implicitHeight: column.implicitHeight + 32
    glows: panel.glows

    ColumnLayout {
        id: column
        x: 16; y: 16
        width: parent.width - 32
        spacing: 14

        Header { panel: root.panel; Layout.fillWidth: true; onSettingsRequested: (place) => sheet.show(place) }
        Repeater {
            model: root.panel.filterBanner.banners
            Banner {
                objectName: "banner" + index
                Layout.fillWidth: true
                message: modelData.message
                settingsCommand: modelData.settingsCommand || ""
                settingsExplanation: modelData.settingsExplanation || ""
                onSettingsRequested: sheet.show(modelData)
            }
        }

        Text {
            objectName: "coverage"
            visible: root.panel.filterBanner.coverage !== ""
            Layout.fillWidth: true
            text: root.panel.filterBanner.coverage
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 11
            color: Theme.secondaryText
        }

        Hero { visible: root.panel.hasState; panel: root.panel; Layout.alignment: Qt.AlignHCenter }
        KeySection {
            visible: root.panel.hasState; panel: root.panel; Layout.fillWidth: true
            onSettingsRequested: (place) => sheet.show(place)
        }
        BlockedSites { visible: root.panel.hasState; panel: root.panel; Layout.fillWidth: true }
        AgentsToggle { visible: root.panel.hasState; panel: root.panel; Layout.fillWidth: true }

        PanelPadlock {
            objectName: "settingUpPadlock"
            visible: !root.panel.hasState
            Layout.alignment: Qt.AlignHCenter
            isLocked: true
            isPaired: false
            lockScale: 0.36
            trimTop: 40
        }
        Text {
            objectName: "settingUp"
            visible: !root.panel.hasState
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            text: "Vantrykey is setting up its filter."
            font.pixelSize: 13
            color: Theme.secondaryText
        }
    }

    SettingsSheet { id: sheet; anchors.fill: parent }
}
