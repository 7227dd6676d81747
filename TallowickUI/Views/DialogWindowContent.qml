import QtQuick
import QtQuick.Controls
import Tallowick.UI

// The content of a normal dialog window: the dialog view on the window's
// material, a thin outline (the window has no frame of its own), a drag area
// behind it when the dialog may be moved, and a close button when it may be
// closed.
ThemedItem {
    id: root
    required property var model
    // The DialogWindow that shows this content (for moving it).
    property QtObject dialogWindow: null
    property bool closable: false
    property bool movable: true
    property bool restrictLinks: false

    implicitWidth: view.implicitWidth
    implicitHeight: view.implicitHeight

    Rectangle {
        anchors.fill: parent
        // Opaque: without a compositor a window cannot show what lies behind.
        color: root.env.windowBackground
        border.width: 1
        border.color: root.env.dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.22)
    }

    MouseArea {
        objectName: "dragArea"
        anchors.fill: parent
        enabled: root.movable && root.dialogWindow !== null
        onPressed: root.dialogWindow.beginMove()
    }

    DialogView {
        id: view
        objectName: "dialogView"
        env: root.env
        model: root.model
        restrictLinks: root.restrictLinks
        // The close button sits in the corner above the header.
        topInset: root.closable ? close.y + close.height + 6 - contentPadding : 0
        height: implicitHeight
    }

    ToolButton {
        id: close
        objectName: "closeButton"
        visible: root.closable
        x: root.width - width - 6
        y: 6
        width: 20
        height: 20
        padding: 0
        focusPolicy: Qt.NoFocus
        Accessible.name: qsTr("Close")
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: qsTr("Close")
        background: Rectangle {
            radius: width / 2
            color: close.hovered ? (root.env.dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.10))
                                 : "transparent"
        }
        contentItem: SymbolImage {
            env: root.env
            name: "xmark"
            size: 14
            hasColor: true
            color: root.env.secondaryLabel
        }
        onClicked: root.model.dismiss()
    }
}
