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
            visible: root.pairing.phase === PairingPresenter.Refused
            Layout.alignment: Qt.AlignHCenter
            isLocked: true
            isPaired: true
            lockScale: 0.4
            trimTop: 40
        }
        QRCode {
            objectName: "qr"
            visible: root.pairing.phase === PairingPresenter.Waiting
            Layout.alignment: Qt.AlignHCenter
            text: root.pairing.codeText
        }
        Symbol {
            objectName: "pairedCheck"
            visible: root.pairing.phase === PairingPresenter.Paired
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
            text: root.pairing.phase === PairingPresenter.Refused ? "Unlock this Mac to pair an iPhone."
                : root.pairing.phase === PairingPresenter.Waiting ? "Scan with Vantrykey on your iPhone"
                : "Paired"
            font.pixelSize: root.pairing.phase === PairingPresenter.Paired ? 22 : 15
            font.weight: root.pairing.phase === PairingPresenter.Paired ? Font.Bold : Font.DemiBold
        }
        Text {
            objectName: "advice"
            visible: root.pairing.phase === PairingPresenter.Paired
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: "Tap your tag with iPhone to unlock this Mac."
            font.pixelSize: 13
        }
    }
}
