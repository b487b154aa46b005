import QtQuick
import QtQuick.Layouts
import Vantrykey.Presenters

// The pairing window's content: the QR code to scan, the success, or why pairing cannot start.
WarmBackground {
    id: root
    required property PairingPresenter pairing
    width: 320
    height: 360
    glows: pairing.glows

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16

        PanelPadlock {
            objectName: "refusedPadlock"
            visible: root.pairing.phaseName === "refused"
            Layout.alignment: Qt.AlignHCenter
            isLocked: true
            isPaired: true
            lockScale: 0.4
            trimTop: 40
        }
        QRCode {
            objectName: "qr"
            visible: root.pairing.phaseName === "waiting"
            Layout.alignment: Qt.AlignHCenter
            text: root.pairing.codeText
        }
        Symbol {
            objectName: "pairedCheck"
            visible: root.pairing.phaseName === "paired"
            Layout.alignment: Qt.AlignHCenter
            name: "checkmark.circle.fill"
            size: 64
            color: Theme.green
        }
        Text {
            objectName: "title"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.primaryText
            text: root.pairing.phaseName === "refused" ? "Unlock this computer to pair an iPhone."
                : root.pairing.phaseName === "waiting" ? "Scan with Vantrykey on your iPhone"
                : "Paired"
            font.pixelSize: root.pairing.phaseName === "paired" ? 22 : 15
            font.weight: root.pairing.phaseName === "paired" ? Font.Bold : Font.DemiBold
        }
        // For a phone that cannot scan, such as the command-line simulator.
        SmallButton {
            objectName: "copyLink"
            visible: root.pairing.phaseName === "waiting"
            Layout.alignment: Qt.AlignHCenter
            text: "Copy Pairing Link"
            onClicked: { linkCopy.text = root.pairing.codeText; linkCopy.selectAll(); linkCopy.copy(); linkCopy.text = "" }
            TextEdit { id: linkCopy; visible: false }
        }
        Text {
            objectName: "advice"
            visible: root.pairing.phaseName === "paired"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: "Tap your tag with iPhone to unlock this computer."
            font.pixelSize: 13
        }
    }
}
