import QtQuick
import Tallowick.UI

// What a full-screen presentation shows on each screen: an opaque backdrop
// over everything and, on the main screen only, the dialog as a card of
// radius 28 with a soft shadow around it.
ThemedItem {
    id: root
    required property var model
    property bool showsDialog: false
    property bool restrictLinks: false

    Rectangle {
        objectName: "backdrop"
        anchors.fill: parent
        color: root.env.thickMaterial
    }

    Item {
        id: card
        objectName: "card"
        visible: root.showsDialog
        width: 760
        height: loader.item ? loader.item.implicitHeight : 0
        anchors.centerIn: parent

        // The shadow (black, 0.33, radius 30), drawn as rings that fade out.
        Repeater {
            model: 15
            delegate: Rectangle {
                required property int index
                readonly property real spread: 2 * (index + 1)
                x: -spread
                y: -spread
                width: card.width + 2 * spread
                height: card.height + 2 * spread
                radius: 28 + spread
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(0, 0, 0, 0.33 * Math.pow(1 - index / 15, 2) * 0.35)
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 28
            color: root.env.glass
            border.width: 1
            border.color: root.env.glassBorder
        }

        Loader {
            id: loader
            active: root.showsDialog
            sourceComponent: DialogView {
                objectName: "dialogView"
                env: root.env
                model: root.model
                fullscreen: true
                surface: Qt.tint(root.env.thickMaterial, root.env.glass)
                restrictLinks: root.restrictLinks
                height: implicitHeight
            }
        }
    }
}
