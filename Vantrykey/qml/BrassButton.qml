import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes

// The capsule button: brass gradient with dark ink when prominent, a plain fill otherwise.
Button {
    id: control
    property bool prominent: false
    property string symbol: ""

    font.pixelSize: 14
    font.weight: Font.DemiBold
    opacity: enabled ? 1 : 0.5
    scale: down ? 0.97 : 1
    Behavior on scale { Spring { response: 0.18 } }

    contentItem: Row {
        spacing: 6
        Symbol {
            visible: control.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: control.symbol
            size: control.font.pixelSize
            color: label.color
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font: control.font
            color: control.prominent ? Theme.darkInk : Theme.primaryText
        }
    }
    // Centre the label row in the capsule.
    leftPadding: (width - contentItem.implicitWidth) / 2
    rightPadding: 0
    background: Item {
        implicitHeight: 34
        Shape {
            anchors.fill: parent
            visible: control.prominent
            ShapePath {
                strokeWidth: -1
                fillGradient: LinearGradient {
                    x1: 0; y1: 0; x2: control.width; y2: control.height
                    GradientStop { position: 0; color: Theme.brassGradient[0] }
                    GradientStop { position: 0.35; color: Theme.brassGradient[1] }
                    GradientStop { position: 0.75; color: Theme.brassGradient[2] }
                    GradientStop { position: 1; color: Theme.brassGradient[3] }
                }
                PathSvg { path: Theme.roundedRect(0, 0, control.width, control.height, control.height / 2) }
            }
        }
        Shape {
            anchors.fill: parent
            ShapePath {
                strokeWidth: -1
                fillColor: control.prominent ? "transparent" : Theme.quaternaryFill
                PathSvg { path: Theme.roundedRect(0, 0, control.width, control.height, control.height / 2) }
            }
            ShapePath {
                fillColor: "transparent"
                strokeWidth: 1
                strokeColor: Qt.rgba(1, 1, 1, control.prominent ? 0.5 : 0.15)
                PathSvg { path: Theme.roundedRect(0.5, 0.5, control.width - 1, control.height - 1, (control.height - 1) / 2) }
            }
        }
    }
}
