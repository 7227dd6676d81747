import QtQuick
import QtQuick.Controls
import Tallowick.UI

// The small info button beside a field's label: its tooltip is the info text
// without Markdown, a click opens a popover with the whole text.
ToolButton {
    id: root
    required property ViewEnvironment env
    property string fieldName
    property string infoText: ""
    property bool isShown: false

    implicitWidth: 22
    implicitHeight: 22
    padding: 0
    flat: true
    focusPolicy: Qt.NoFocus
    contentItem: SymbolImage {
        env: root.env
        name: "info.circle"
        size: 16
        hasColor: true
        color: root.env.secondaryLabel
    }
    background: Item {}
    ToolTip.visible: hovered && !isShown
    ToolTip.delay: 500
    ToolTip.text: Markdown.plain(root.infoText)
    Accessible.name: qsTr("About %1").arg(fieldName)
    Accessible.description: qsTr("Shows what to enter")
    onClicked: isShown = !isShown

    Popup {
        id: popover
        objectName: "infoPopover"
        y: root.height + 6
        x: Math.round((root.width - width) / 2)
        width: 300
        padding: 14
        visible: root.isShown
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape
        onClosed: root.isShown = false
        background: Rectangle {
            color: root.env.controlBackground
            border.color: root.env.separator
            radius: 8
        }
        contentItem: Column {
            spacing: 6
            Text {
                width: parent.width
                text: root.fieldName
                font: root.env.headline
                color: root.env.label
                wrapMode: Text.Wrap
            }
            MarkdownText {
                width: parent.width
                env: root.env
                source: root.infoText
                baseFont: root.env.callout
            }
        }
    }
}
