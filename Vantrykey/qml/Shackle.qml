import QtQuick
import QtQuick.Shapes

// The steel shackle in the padlock's box: from deep in the body up the left leg, over the top
// around (130, 138), down the right leg to just below the body's top edge. Layered round-capped
// strokes, darkest and widest first, the lightest as the highlight.
Shape {
    width: 260
    height: 370

    component Stroke: ShapePath {
        property int tone
        strokeColor: Theme.steelTones[tone]
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        PathSvg { path: "M 72 262 L 72 138 A 58 58 0 0 1 188 138 L 188 194" }
    }

    Stroke { tone: 0; strokeWidth: 24 }
    Stroke { tone: 1; strokeWidth: 21 }
    Stroke { tone: 2; strokeWidth: 18 }
    Stroke { tone: 3; strokeWidth: 14 }
    Stroke { tone: 4; strokeWidth: 10 }
    Stroke { tone: 5; strokeWidth: 6 }
    Stroke { tone: 6; strokeWidth: 2.5 }
}
