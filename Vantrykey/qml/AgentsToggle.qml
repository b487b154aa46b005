import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantrykey.Presenters

// The option that extends blocking to agents and command-line tools.
WarmCard {
    id: root
    required property PanelPresenter panel
    implicitHeight: row.implicitHeight + 18

    RowLayout {
        id: row
        x: 12; y: 9
        width: parent.width - 24
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: "Also block agents and command-line tools"
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.primaryText
        }
        Switch {
            id: toggle
            objectName: "agentsSwitch"
            Accessible.name: "Also block agents and command-line tools"
            checked: root.panel.agents.isOn
            enabled: root.panel.agents.isEnabled
            opacity: enabled ? 1 : 0.5
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => root.panel.agents.isOn)
                root.panel.setBlocksAgents(wanted)
            }
            indicator: Rectangle {
                implicitWidth: 30; implicitHeight: 18
                x: toggle.leftPadding
                y: (toggle.height - height) / 2
                radius: 9
                color: toggle.checked ? Theme.brass : Theme.quaternaryFill
                border.color: Theme.divider
                Rectangle {
                    x: toggle.checked ? parent.width - width - 2 : 2
                    y: 2
                    width: 14; height: 14; radius: 7
                    color: "white"
                    Behavior on x { NumberAnimation { duration: Theme.reduceMotion ? 0 : 120 } }
                }
            }
        }
    }
}
