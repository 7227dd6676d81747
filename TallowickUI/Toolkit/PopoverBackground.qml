import QtQuick
import Tallowick.UI

// The panel of a popover, tooltip or pop-up list: its own colour, a border,
// and a soft shadow below made of a few widening rounded rectangles, so it
// stands off what it covers with any renderer (no shader effects).
Item {
    id: root
    required property ViewEnvironment env
    property real radius: 8

    Repeater {
        model: 4
        delegate: Rectangle {
            required property int index
            readonly property real spread: index + 1
            x: -spread
            y: -spread + 2
            width: root.width + 2 * spread
            height: root.height + 2 * spread
            radius: root.radius + spread
            color: root.env.shadow
            opacity: 0.5 / (index + 1)
        }
    }
    Rectangle {
        objectName: "popoverPanel"
        anchors.fill: parent
        radius: root.radius
        color: root.env.popoverBackground
        border.color: root.env.popoverBorder
    }
}
