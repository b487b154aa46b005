import QtQuick
import Vantrykey.Presenters

// The pairing code for the phone to scan, or the red error text when no code could be made.
Item {
    id: root
    property string text
    implicitWidth: 240
    implicitHeight: 240

    Rectangle {
        objectName: "qrCard"
        anchors.fill: parent
        visible: code.hasImage
        color: "white"
        radius: 8
        QRCodeItem {
            id: code
            objectName: "qrCode"
            anchors.fill: parent
            anchors.margins: 12
            text: root.text
            Accessible.role: Accessible.Graphic
            Accessible.name: "Pairing QR code"
        }
    }
    Text {
        objectName: "qrError"
        anchors.centerIn: parent
        visible: !code.hasImage
        text: "The QR code could not be made."
        color: Theme.red
    }
}
