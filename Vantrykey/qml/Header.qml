import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantrykey.Presenters

// The title row and the "More" menu.
RowLayout {
    id: root
    required property PanelPresenter panel
    signal settingsRequested(var place)

    Text {
        text: "VANTRYKEY"
        font { pixelSize: 11; weight: Font.DemiBold; letterSpacing: 3 }
        color: Theme.secondaryText
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Item { Layout.fillWidth: true }
    ToolButton {
        id: more
        objectName: "more"
        implicitWidth: 24; implicitHeight: 20
        Accessible.name: "More"
        ToolTip.visible: hovered
        ToolTip.text: "Pair iPhone, updates, quit"
        background: Item {}
        contentItem: Symbol { name: "ellipsis"; size: 13; color: Theme.secondaryText }
        onClicked: menu.open()
        Menu {
            id: menu
            objectName: "moreMenu"
            y: more.height
            MenuItem {
                objectName: "pairItem"
                text: root.panel.header.pairTitle
                enabled: root.panel.header.canPair
                onTriggered: root.panel.showPairing()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "updateItem"
                text: root.panel.header.updateTitle
                enabled: root.panel.header.updateEnabled
                onTriggered: root.panel.header.offersInstall ? root.panel.installUpdate() : root.panel.checkForUpdates()
            }
            MenuItem {
                objectName: "quitItem"
                text: "Quit Vantrykey"
                onTriggered: root.panel.quit()
            }
        }
    }
    Shortcut { sequence: "Ctrl+Q"; onActivated: root.panel.quit() }
}
