import QtQuick

// A spring given by its response (seconds) and damping fraction.
SpringAnimation {
    property real response: 0.5
    property real dampingFraction: 1
    spring: Theme.springStiffness(response)
    damping: Theme.springDamping(response, dampingFraction)
    epsilon: 0.01
}
