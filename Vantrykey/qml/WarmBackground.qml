import QtQuick
import QtQuick.Shapes

// The warm panel and window background, glowing brass while the computer is unlocked.
Rectangle {
    id: root
    property bool glows: false

    gradient: Gradient {
        GradientStop { position: 0; color: Theme.dark ? Theme.rgb(28, 24, 19) : Theme.rgb(247, 242, 234) }
        GradientStop { position: 1; color: Theme.dark ? Theme.rgb(14, 12, 10) : Theme.rgb(234, 225, 211) }
    }

    property real glowRadius: glows ? 300 : 160
    property real glowOpacity: glows ? (Theme.dark ? 0.3 : 0.34) : 0.05
    Behavior on glowRadius { Spring { response: 0.9 } }
    Behavior on glowOpacity { Spring { response: 0.9 } }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: root.width * 0.5; centerY: root.height * 0.18; centerRadius: root.glowRadius
                focalX: centerX; focalY: centerY; focalRadius: 6
                GradientStop { position: 0; color: Theme.withAlpha(Theme.brass, root.glowOpacity) }
                GradientStop { position: 1; color: Theme.withAlpha(Theme.brass, 0) }
            }
            PathSvg { path: "M 0 0 H " + root.width + " V " + root.height + " H 0 Z" }
        }
    }
}
