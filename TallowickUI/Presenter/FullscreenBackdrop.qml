import QtQuick
import Tallowick.UI

// What a full-screen presentation shows on each screen: an opaque backdrop
// over everything and, on the main screen only, the dialog as a card of
// radius 28 with a soft shadow around it. The card is centred in the part of
// the screen that panels leave free and stays inside it with a margin, its
// content scrolling when the screen is lower than the card would be.
ThemedItem {
    id: root
    required property var model
    property bool showsDialog: false
    property bool restrictLinks: false
    // The screen's area free of panels, in this item's coordinates; empty
    // for all of it.
    property rect freeArea: Qt.rect(0, 0, 0, 0)
    readonly property rect cardArea: freeArea.width > 0 && freeArea.height > 0
                                     ? freeArea : Qt.rect(0, 0, width, height)
    readonly property real cardMargin: 24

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
        x: Math.round(root.cardArea.x + (root.cardArea.width - width) / 2)
        y: Math.round(root.cardArea.y + (root.cardArea.height - height) / 2)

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
                // No limit until the window has given the backdrop its size.
                heightLimit: root.cardArea.height > 2 * root.cardMargin
                             ? root.cardArea.height - 2 * root.cardMargin : Infinity
                surface: Qt.tint(root.env.thickMaterial, root.env.glass)
                restrictLinks: root.restrictLinks
                height: implicitHeight
            }
        }
    }
}
