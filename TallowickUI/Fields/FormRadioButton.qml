import QtQuick
import QtQuick.Controls
import Tallowick.UI

// One entry of a radio group: a plain-text label that wraps, a ring in the
// control outline colour, and an accent ring and dot when chosen.
RadioButton {
    id: root
    required property ViewEnvironment env

    font: env.body
    padding: 0
    spacing: 8

    indicator: Rectangle {
        objectName: "ring"
        x: root.leftPadding
        y: root.topPadding + Math.round((Math.min(root.availableHeight, 18) - height) / 2)
        implicitWidth: 16
        implicitHeight: 16
        radius: 8
        color: root.env.fieldBackground
        border.color: root.checked || root.visualFocus ? root.env.accent : root.env.controlBorder
        border.width: root.checked || root.visualFocus ? 2 : 1
        Rectangle {
            objectName: "dot"
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            visible: root.checked
            color: root.env.accent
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
