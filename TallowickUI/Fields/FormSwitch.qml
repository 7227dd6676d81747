import QtQuick
import QtQuick.Controls
import Tallowick.UI

// A switch without a label of its own (the row's label names it): a track
// outlined in the control colour that fills with the accent when on.
Switch {
    id: root
    required property ViewEnvironment env

    padding: 0
    spacing: 0

    indicator: Rectangle {
        objectName: "track"
        x: root.leftPadding
        y: root.topPadding + (root.availableHeight - height) / 2
        implicitWidth: 36
        implicitHeight: 20
        radius: 10
        color: root.checked ? root.env.accent : root.env.fieldBackground
        border.color: root.checked || root.visualFocus ? root.env.accent : root.env.controlBorder
        border.width: root.visualFocus ? 2 : 1
        Rectangle {
            objectName: "knob"
            x: root.checked ? parent.width - width - 3 : 3
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            radius: 7
            color: root.checked ? root.env.onAccent : root.env.controlBorder
        }
    }
    contentItem: Item {}
}
