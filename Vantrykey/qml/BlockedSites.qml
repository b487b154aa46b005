import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Vantrykey.Presenters

// The blocklist editor: the listed sites with their removal, and the row that adds one.
ColumnLayout {
    id: root
    required property PanelPresenter panel
    readonly property var view: panel.blockedSites
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: "BLOCKED SITES"
            font { pixelSize: 11; weight: Font.DemiBold }
            color: Theme.secondaryText
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "siteCount"
            text: String(root.view.count)
            font { pixelSize: 11; family: "DejaVu Sans Mono" }
            color: Theme.tertiaryText
        }
    }

    WarmCard {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight
        clip: true
        ColumnLayout {
            id: box
            width: parent.width
            spacing: 0
            Flickable {
                id: scroller
                objectName: "siteScroller"
                Layout.fillWidth: true
                Layout.preferredHeight: root.view.scrolls ? 174 : rows.implicitHeight
                contentWidth: width
                contentHeight: rows.implicitHeight
                clip: true
                interactive: root.view.scrolls
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: root.view.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                Column {
                    id: rows
                    width: scroller.width
                    Repeater {
                        model: root.view.rows
                        Column {
                            width: rows.width
                            Item {
                                objectName: "siteRow"
                                property string name: modelData.name
                                width: parent.width
                                height: 28
                                Text {
                                    x: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.name
                                    font.pixelSize: 13
                                    color: Theme.primaryText
                                }
                                AbstractButton {
                                    objectName: "remove"
                                    visible: modelData.removable
                                    anchors.right: parent.right; anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    implicitWidth: 16; implicitHeight: 16
                                    property string accessibleName: "Remove " + modelData.name
                                    Accessible.name: accessibleName
                                    contentItem: Symbol { name: "minus.circle.fill"; size: 13; color: Theme.withAlpha(Theme.red, 0.85) }
                                    onClicked: root.panel.remove(modelData.name)
                                }
                                Symbol {
                                    objectName: "removalLocked"
                                    visible: !modelData.removable
                                    anchors.right: parent.right; anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "lock.fill"
                                    size: 10
                                    color: Theme.withAlpha(Theme.brass, 0.8)
                                    ToolTip.text: "Unlock to remove"
                                    ToolTip.visible: lockHover.hovered
                                    HoverHandler { id: lockHover }
                                }
                            }
                            Rectangle { x: 12; width: parent.width - 12; height: 1; color: Theme.divider }
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12; Layout.rightMargin: 12
                Layout.topMargin: 8; Layout.bottomMargin: 8
                TextField {
                    id: field
                    objectName: "draftField"
                    Layout.fillWidth: true
                    placeholderText: "Add a domain, e.g. " + root.panel.exampleDomain
                    font.pixelSize: 13
                    color: Theme.primaryText
                    placeholderTextColor: Theme.tertiaryText
                    background: Item {}
                    padding: 0
                    text: root.panel.draft
                    onTextEdited: root.panel.draft = text
                    onAccepted: root.panel.addDraft()
                    // A panel opened before the state was read shows the field only now: the
                    // keys the user types at once belong here, unless something else has them.
                    onVisibleChanged: {
                        const focused = Window.activeFocusItem
                        if (visible && (focused === null || focused === Window.contentItem))
                            forceActiveFocus()
                    }
                }
                SmallButton {
                    objectName: "addButton"
                    text: "Add"
                    enabled: root.panel.canAdd
                    onClicked: root.panel.addDraft()
                }
            }
            Text {
                objectName: "invalidDraft"
                visible: root.panel.showsInvalidDraft
                Layout.fillWidth: true
                Layout.leftMargin: 12; Layout.rightMargin: 12; Layout.bottomMargin: 8
                text: "Enter a domain like " + root.panel.exampleDomain
                font.pixelSize: 11
                color: Theme.red
            }
        }
    }

    Text {
        objectName: "sitesNote"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: root.view.note
        font.pixelSize: 11
        color: Theme.secondaryText
    }
}
