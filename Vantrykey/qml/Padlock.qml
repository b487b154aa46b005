import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as GE

// The brass padlock with its steel shackle, in a 260 by 370 box. `shackleOffset` is how far the
// shackle is drawn raised and `openness` which of the two reduced-motion shackles shows; both
// follow the pose at once unless a motion draws them on their way.
Item {
    id: padlock
    width: 260
    height: 370

    property bool shackleOpen: false
    property real shackleLift: 0
    property bool isPaired: true
    property bool reduceMotion: false

    property real shackleOffset: reduceMotion ? 0 : (shackleOpen ? 62 : shackleLift)
    property real openness: shackleOpen ? 1 : 0

    opacity: isPaired ? 1 : 0.5
    Behavior on opacity { Spring { response: 0.6 } }

    Item {
        id: shackles
        z: 0
        anchors.fill: parent
        opacity: padlock.isPaired ? 1 : 0
        Behavior on opacity { Spring { response: 0.6 } }
        Shackle {
            y: -padlock.shackleOffset
            opacity: padlock.reduceMotion ? 1 - padlock.openness : 1
        }
        Shackle {
            visible: padlock.reduceMotion
            y: -62
            opacity: padlock.openness
        }
    }
    // Drawn under the shackle; where shadows cannot be drawn the shackle still is.
    GE.DropShadow {
        anchors.fill: parent
        z: -1
        source: shackles
        opacity: shackles.opacity
        horizontalOffset: 5.76
        verticalOffset: 7.2
        radius: 10
        samples: 21
        color: Qt.rgba(0, 0, 0, 0.32)
    }

    Shape {
        id: bodyShape
        anchors.fill: parent
        visible: false
        ShapePath {
            strokeWidth: -1
            fillColor: "black"
            PathSvg { path: Theme.roundedRect(25, 172, 210, 168, 46) }
        }
    }
    GE.DropShadow {
        anchors.fill: parent
        source: bodyShape
        horizontalOffset: 11.52
        verticalOffset: 14.4
        radius: 16
        samples: 33
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.55 : 0.26)
    }
    GE.DropShadow {
        anchors.fill: parent
        source: bodyShape
        horizontalOffset: 1.728
        verticalOffset: 2.88
        radius: 4
        samples: 9
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.55 : 0.26)
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 25; y1: 172; x2: 235; y2: 340
                GradientStop { position: 0; color: Theme.bodyGradient[0] }
                GradientStop { position: 0.5; color: Theme.bodyGradient[1] }
                GradientStop { position: 1; color: Theme.bodyGradient[2] }
            }
            PathSvg { path: Theme.roundedRect(25, 172, 210, 168, 46) }
        }
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: 95; centerY: 205; centerRadius: 120
                focalX: 95; focalY: 205; focalRadius: 0
                GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.22) }
                GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0) }
            }
            PathSvg { path: Theme.roundedRect(25, 172, 210, 168, 46) }
        }
        // Bevel: light along the rim, a darker line just inside it.
        ShapePath {
            fillColor: "transparent"
            strokeColor: Qt.rgba(1, 1, 1, 0.35)
            strokeWidth: 2
            PathSvg { path: Theme.roundedRect(26, 173, 208, 166, 45) }
        }
        ShapePath {
            fillColor: "transparent"
            strokeColor: Qt.rgba(0, 0, 0, 0.12)
            strokeWidth: 2
            PathSvg { path: Theme.roundedRect(30, 177, 200, 158, 41) }
        }
    }

    // Engraved: a light edge below the dark letters.
    Text {
        x: 25; width: 210; y: 247 + 1
        horizontalAlignment: Text.AlignHCenter
        text: "VANTRYKEY"
        font { family: Theme.roundedFamily; bold: true; pixelSize: 18; letterSpacing: 6 }
        color: Qt.rgba(1, 1, 1, 0.35)
    }
    Text {
        x: 25; width: 210; y: 247
        horizontalAlignment: Text.AlignHCenter
        text: "VANTRYKEY"
        font { family: Theme.roundedFamily; bold: true; pixelSize: 18; letterSpacing: 6 }
        color: Qt.rgba(Theme.darkInk.r, Theme.darkInk.g, Theme.darkInk.b, 0.55)
    }
}
