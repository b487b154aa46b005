import QtQuick
import QtQuick.Shapes

// The few symbols the panel and the pairing window use, drawn here so they look the same on
// every desktop. Each is a filled part (even-odd, so marks cut out) and a stroked part on a
// 24-point grid.
Item {
    id: root
    property string name
    property real size: 13
    property color color: Theme.primaryText
    property color cutColor: "white"

    implicitWidth: size * 1.2
    implicitHeight: size * 1.2

    readonly property var glyphs: ({
        "lock.fill": { fill: Theme.roundedRect(4, 10, 16, 12, 2.5), stroke: "M 8 10 V 7 A 4 4 0 0 1 16 7 V 10" },
        "lock.open": { fill: Theme.roundedRect(4, 10, 16, 12, 2.5), stroke: "M 16 10 V 6 A 4 4 0 0 0 8 6 V 7.5" },
        "ellipsis": { fill: circle(5, 12, 1.9) + circle(12, 12, 1.9) + circle(19, 12, 1.9), stroke: "" },
        "exclamationmark.triangle.fill": {
            fill: "M 12 2.5 L 22.5 21 H 1.5 Z M 11 8.5 H 13 L 12.7 15 H 11.3 Z" + circle(12, 17.8, 1.2), stroke: "" },
        "minus.circle.fill": { fill: circle(12, 12, 10) + "M 6.5 11 H 17.5 V 13 H 6.5 Z", stroke: "" },
        "checkmark.circle.fill": { fill: circle(12, 12, 10), stroke: "", cut: "M 7 12.5 L 10.5 16 L 17 8.5" },
        "iphone": { fill: "", stroke: Theme.roundedRect(7, 2, 10, 20, 2.2) + " M 10.5 4.8 H 13.5" },
        "iphone.slash": { fill: "", stroke: Theme.roundedRect(7, 2, 10, 20, 2.2) + " M 10.5 4.8 H 13.5 M 3 2.5 L 21 21.5" },
        "iphone.radiowaves.left.and.right": {
            fill: "", stroke: Theme.roundedRect(8.5, 4, 7, 16, 1.8)
                + " M 5.5 8.5 A 5 5 0 0 0 5.5 15.5 M 18.5 8.5 A 5 5 0 0 1 18.5 15.5"
                + " M 2.8 6 A 8.5 8.5 0 0 0 2.8 18 M 21.2 6 A 8.5 8.5 0 0 1 21.2 18" }
    })
    readonly property var glyph: glyphs[name] || { fill: "", stroke: "" }

    function circle(cx, cy, r) {
        return " M " + (cx - r) + " " + cy + " A " + r + " " + r + " 0 1 0 " + (cx + r) + " " + cy
            + " A " + r + " " + r + " 0 1 0 " + (cx - r) + " " + cy + " Z"
    }

    Shape {
        width: 24; height: 24
        scale: root.width / 24
        transformOrigin: Item.TopLeft
        ShapePath {
            strokeWidth: -1
            fillColor: root.color
            fillRule: ShapePath.OddEvenFill
            PathSvg { path: root.glyph.fill || "M 0 0" }
        }
        ShapePath {
            strokeWidth: root.glyph.stroke ? 2.2 : -1
            strokeColor: root.color
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.glyph.stroke || "M 0 0" }
        }
        ShapePath {
            strokeWidth: root.glyph.cut ? 2.4 : -1
            strokeColor: root.cutColor
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.glyph.cut || "M 0 0" }
        }
    }
}
