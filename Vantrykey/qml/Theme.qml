pragma Singleton
import QtQuick

// Colours, fonts and curves shared by every drawn piece. `appearance` is the desktop's scheme
// and reduce-motion setting, given to the engine by the application.
QtObject {
    readonly property bool dark: appearance.dark
    readonly property bool reduceMotion: appearance.reduceMotion

    readonly property color brass: Qt.rgba(217 / 255, 169 / 255, 80 / 255, 1)
    readonly property color darkInk: Qt.rgba(27 / 255, 23 / 255, 18 / 255, 1)
    readonly property color amber: Qt.rgba(227 / 255, 166 / 255, 60 / 255, 1)
    readonly property color amberSymbol: Qt.rgba(200 / 255, 134 / 255, 42 / 255, 1)
    readonly property var brassGradient: [rgb(247, 226, 166), rgb(221, 178, 92), rgb(169, 123, 47), rgb(201, 153, 74)]
    readonly property var bodyGradient: [rgb(237, 205, 134), rgb(216, 175, 94), rgb(193, 145, 63)]
    // Darkest outside, lightest as the highlight.
    readonly property var steelTones: [rgb(81, 86, 92), rgb(96, 101, 108), rgb(112, 118, 125), rgb(138, 144, 152), rgb(161, 167, 175), rgb(176, 182, 189), rgb(237, 239, 241)]

    readonly property color primaryText: dark ? Qt.rgba(1, 1, 1, 0.92) : Qt.rgba(0, 0, 0, 0.88)
    readonly property color secondaryText: dark ? Qt.rgba(1, 1, 1, 0.58) : Qt.rgba(0, 0, 0, 0.55)
    readonly property color tertiaryText: dark ? Qt.rgba(1, 1, 1, 0.38) : Qt.rgba(0, 0, 0, 0.32)
    readonly property color quaternaryFill: dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0, 0, 0, 0.06)
    readonly property color divider: dark ? Qt.rgba(1, 1, 1, 0.1) : Qt.rgba(0, 0, 0, 0.1)
    readonly property color red: dark ? Qt.rgba(1, 69 / 255, 58 / 255, 1) : Qt.rgba(1, 59 / 255, 48 / 255, 1)
    readonly property color orange: dark ? Qt.rgba(1, 159 / 255, 10 / 255, 1) : Qt.rgba(1, 149 / 255, 0, 1)
    readonly property color green: dark ? Qt.rgba(48 / 255, 209 / 255, 88 / 255, 1) : Qt.rgba(52 / 255, 199 / 255, 89 / 255, 1)

    readonly property string roundedFamily: "DejaVu Sans"

    function rgb(r, g, b) { return Qt.rgba(r / 255, g / 255, b / 255, 1) }
    function withAlpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }

    // A spring of a response (seconds) and a damping fraction, as SpringAnimation takes it: that
    // animation steps velocity += spring * distance - damping * velocity every 16 ms.
    function springStiffness(response) {
        const w = 2 * Math.PI / response
        return w * w * 0.016
    }
    function springDamping(response, fraction) {
        return 4 * Math.PI * fraction / response * 0.016
    }

    // A rounded rectangle as an SVG path.
    function roundedRect(x, y, w, h, r) {
        r = Math.min(r, w / 2, h / 2)
        return "M " + (x + r) + " " + y + " H " + (x + w - r)
            + " A " + r + " " + r + " 0 0 1 " + (x + w) + " " + (y + r) + " V " + (y + h - r)
            + " A " + r + " " + r + " 0 0 1 " + (x + w - r) + " " + (y + h) + " H " + (x + r)
            + " A " + r + " " + r + " 0 0 1 " + x + " " + (y + h - r) + " V " + (y + r)
            + " A " + r + " " + r + " 0 0 1 " + (x + r) + " " + y + " Z"
    }
}
