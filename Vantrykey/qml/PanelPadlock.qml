import QtQuick
import Vantrykey.Presenters

// The padlock scaled and cropped for the panel and the pairing window; lock changes move the
// shackle as the motion draws it.
Item {
    id: root
    property bool isLocked: true
    property bool isPaired: true
    property real lockScale: 1
    property real trimTop: 0

    implicitWidth: 260 * lockScale
    implicitHeight: (370 - trimTop) * lockScale
    width: implicitWidth
    height: implicitHeight
    clip: true
    Accessible.ignored: true

    readonly property alias motion: motion
    PadlockMotion {
        id: motion
        clock: viewClock
        isLocked: root.isLocked
        reduceMotion: Theme.reduceMotion
    }

    Padlock {
        id: padlock
        objectName: "padlock"
        transformOrigin: Item.TopLeft
        scale: root.lockScale
        y: -root.trimTop * root.lockScale
        isPaired: root.isPaired
        reduceMotion: motion.reduceMotion
        shackleOffset: motion.shackleOffset
        openness: motion.openness
    }
}
