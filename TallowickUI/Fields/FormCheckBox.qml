import QtQuick
import QtQuick.Controls
import Tallowick.UI

// A checkbox whose label is plain text and wraps. Its box lines up with the
// labels of the other rows; ticked, it takes the accent colour.
CheckBox {
    id: root
    required property ViewEnvironment env

    font: env.body
    padding: 0
    spacing: 8

    indicator: Rectangle {
        objectName: "box"
        x: root.leftPadding
        y: root.topPadding + Math.round((Math.min(root.availableHeight, 18) - height) / 2)
        implicitWidth: 16
        implicitHeight: 16
        radius: 4
        color: root.checked ? root.env.accent : root.env.fieldBackground
        border.color: root.checked ? root.env.accent : root.visualFocus ? root.env.accent : root.env.controlBorder
        border.width: root.visualFocus ? 2 : 1
        Text {
            anchors.centerIn: parent
            visible: root.checked
            text: "\ue5ca"
            font.family: root.env.symbolFamily
            font.pixelSize: 14
            color: root.env.onAccent
        }
    }

    contentItem: Text {
        leftPadding: root.indicator.width + root.spacing
        text: root.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: root.font
        color: root.env.label
        verticalAlignment: Text.AlignVCenter
    }
}
