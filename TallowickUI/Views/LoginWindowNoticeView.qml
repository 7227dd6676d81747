import QtQuick
import Tallowick.UI

// The card of a login-window notice: icon, title and message, nothing to act
// on. It is 440 wide whatever the dialog's size, and as tall as its content;
// the presenter sizes its window to it.
ThemedItem {
    id: root
    // The dialog's model; the card reads only its fixed parts:
    // title, message, and noticeIcon(dark) (an image choice, or null).
    required property var model

    readonly property var icon: model.noticeIcon(env.dark)
    readonly property real contentWidth: 440 - 2 * 18

    width: 440
    implicitWidth: 440
    implicitHeight: content.implicitHeight + 2 * 18

    Rectangle {
        objectName: "card"
        anchors.fill: parent
        radius: 18
        color: root.env.glass
        border.color: root.env.glassBorder
    }

    Row {
        id: content
        x: 18
        y: 18
        width: root.contentWidth
        spacing: 14

        MediaImage {
            id: iconImage
            objectName: "icon"
            visible: root.icon !== null && root.icon !== undefined
            description: visible ? Symbols.description(root.icon, qsTr("Icon")) : ""
            env: root.env
            size: 40
            choice: visible ? root.icon : ({ kind: "placeholder" })
        }

        Column {
            width: root.contentWidth - (iconImage.visible ? iconImage.width + content.spacing : 0)
            spacing: 4
            Text {
                objectName: "title"
                width: parent.width
                text: root.model.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: root.env.headline
                color: root.env.label
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            MarkdownText {
                objectName: "message"
                visible: root.model.message !== ""
                width: parent.width
                env: root.env
                source: root.model.message
                // Read whole where the window is announced, as a dialog's
                // text (a screen reader reads the labels of a window that
                // appears, not its paragraphs); its blocks stay below it.
                Accessible.role: Accessible.StaticText
                Accessible.name: spokenText
                baseFont: root.env.callout
            }
        }
    }
}
