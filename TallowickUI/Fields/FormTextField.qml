import QtQuick
import QtQuick.Controls
import Tallowick.UI

// A single-line field of the form. The hint is drawn as plain text by the
// field itself: Qt's own placeholder would read markup in it.
TextField {
    id: root
    required property ViewEnvironment env
    property string hint

    font: env.body
    color: env.label
    leftPadding: 7
    rightPadding: 7
    topPadding: 5
    bottomPadding: 5
    selectionColor: env.accent
    selectedTextColor: env.onAccent

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 26
        radius: 5
        color: root.env.fieldBackground
        border.color: root.activeFocus ? root.env.accent : root.env.controlBorder
        border.width: root.activeFocus ? 2 : 1
    }

    Text {
        objectName: "hint"
        x: root.leftPadding
        y: root.topPadding
        width: root.availableWidth
        height: root.availableHeight
        visible: root.length === 0 && !root.preeditText
        text: root.hint
        textFormat: Text.PlainText
        font: root.font
        color: root.env.secondaryLabel
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
