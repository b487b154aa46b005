import QtQuick
import Vantrykey.Presenters

// The padlock scaled and cropped for the panel and the pairing window; lock changes move the
// shackle as the motion says.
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
        onPoseChanged: root.follow()
    }

    Padlock {
        id: padlock
        objectName: "padlock"
        transformOrigin: Item.TopLeft
        scale: root.lockScale
        y: -root.trimTop * root.lockScale
        isPaired: root.isPaired
        reduceMotion: motion.reduceMotion
        // Placed once; every later pose arrives through follow().
        shackleOpen: false
        shackleLift: 0
        shackleOffset: 0
        openness: 0
        Component.onCompleted: root.place()
    }

    function targetOffset() { return motion.reduceMotion ? 0 : (motion.shackleOpen ? 62 : motion.shackleLift) }
    function targetOpenness() { return motion.shackleOpen ? 1 : 0 }
    function place() {
        padlock.shackleOffset = targetOffset()
        padlock.openness = targetOpenness()
    }
    function follow() {
        springs.stop()
        easing.stop()
        const run = motion.springs ? springs : easing
        run.offset = targetOffset()
        run.openness = targetOpenness()
        run.start()
    }

    ParallelAnimation {
        id: springs
        property real offset
        property real openness
        Spring { target: padlock; property: "shackleOffset"; to: springs.offset; response: motion.response; dampingFraction: motion.dampingFraction }
        Spring { target: padlock; property: "openness"; to: springs.openness; response: motion.response; dampingFraction: motion.dampingFraction }
    }
    ParallelAnimation {
        id: easing
        property real offset
        property real openness
        NumberAnimation { target: padlock; property: "shackleOffset"; to: easing.offset; duration: motion.duration * 1000; easing.type: Easing.OutQuad }
        NumberAnimation { target: padlock; property: "openness"; to: easing.openness; duration: motion.duration * 1000; easing.type: Easing.OutQuad }
    }
}
