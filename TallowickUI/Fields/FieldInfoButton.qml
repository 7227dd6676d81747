import QtQuick
import QtQuick.Controls
import Tallowick.UI
import "Popovers.js" as Popovers

// The small info button beside a field's label: its tooltip is the info text
// without Markdown, a click opens a popover with the whole text. The field's
// name and the tooltip are plain text.
ToolButton {
    id: root
    required property ViewEnvironment env
    property string fieldName
    property string infoText: ""
    property bool isShown: false
    // The popover stays inside this item (the form), 8 from its edges.
    property Item boundary: null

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
    Accessible.name: qsTr("About %1").arg(fieldName)
    Accessible.description: qsTr("Shows what to enter")
    onClicked: isShown = !isShown

    ToolTip {
        id: tip
        objectName: "infoTooltip"
        visible: root.hovered && !root.isShown
        delay: 500
        text: Markdown.plain(root.infoText)
        width: Math.min(300, tipText.implicitWidth + leftPadding + rightPadding)
        padding: 6
        contentItem: Text {
            id: tipText
            text: tip.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: root.env.callout
            color: root.env.label
        }
        background: PopoverBackground { env: root.env; radius: 5 }
    }

    Popup {
        id: popover
        objectName: "infoPopover"
        // Its name to a screen reader.
        property string title: root.fieldName
        width: 300
        padding: 14
        margins: 8
        visible: root.isShown
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape
        onClosed: root.isShown = false
        onAboutToShow: Popovers.place(popover, root, root.boundary, 6, root.Window.height, true)
        background: PopoverBackground { env: root.env }
        contentItem: Column {
            spacing: 6
            Text {
                objectName: "infoHeading"
                width: parent.width
                text: root.fieldName
                textFormat: Text.PlainText
                font: root.env.headline
                color: root.env.label
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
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
