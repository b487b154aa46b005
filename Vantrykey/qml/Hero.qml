import QtQuick
import QtQuick.Layouts
import Vantrykey.Presenters

// The padlock, "Locked" or "Unlocked", and what that means.
ColumnLayout {
    id: root
    required property PanelPresenter panel
    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: title.text + ", " + summary.text

    PanelPadlock {
        objectName: "heroPadlock"
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 4
        isLocked: root.panel.hero.isLocked
        isPaired: root.panel.isPaired
        lockScale: 0.42
        trimTop: 22
    }
    Text {
        id: title
        objectName: "heroTitle"
        Layout.alignment: Qt.AlignHCenter
        text: root.panel.hero.title
        font { family: Theme.roundedFamily; pixelSize: 20; weight: Font.DemiBold }
        color: Theme.primaryText
        // A new word fades in; the first one is simply there.
        property bool shown: false
        Component.onCompleted: shown = true
        onTextChanged: if (shown && !Theme.reduceMotion) fadeIn.restart()
        NumberAnimation { id: fadeIn; target: title; property: "opacity"; from: 0.2; to: 1; duration: 200 }
    }
    Text {
        id: summary
        objectName: "heroSummary"
        Layout.alignment: Qt.AlignHCenter
        text: root.panel.hero.summary
        font.pixelSize: 12
        color: Theme.secondaryText
    }
}
