import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick.UI
import Tallowick.App
import "qrc:/tallowick/views"

// The About window's content, 480 wide and centred: the icon, the name, the
// version line and what the system does; then the installed components, the
// credited library with the frameworks line, and the Close button, which
// Return presses too.
ThemedItem {
    id: root
    required property AboutModel model
    signal closeRequested()
    signal moveRequested()

    readonly property StatusColors colors: StatusColors { dark: root.env.dark }

    implicitWidth: 480
    implicitHeight: stack.implicitHeight

    // Without a title bar the window moves by its background.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: root.moveRequested()
    }

    // A colour as rich text's style sheets read it, alpha included.
    function css(c) {
        return "rgba(" + Math.round(c.r * 255) + "," + Math.round(c.g * 255) + "," + Math.round(c.b * 255) + ","
            + c.a.toFixed(3) + ")"
    }

    component SectionTitle: Text {
        font.family: root.env.body.family
        font.pixelSize: 12
        font.bold: true
        color: root.env.label
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    ColumnLayout {
        id: stack
        width: 480
        spacing: 0

        AppIcon {
            Layout.topMargin: 24
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 72
            Layout.preferredHeight: 72
            Accessible.ignored: true
        }
        Text {
            objectName: "aboutName"
            Layout.topMargin: 10
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Tallowick")
            font.family: root.env.body.family
            font.pixelSize: 20
            font.bold: true
            color: root.env.label
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        TextEdit {
            objectName: "versionLine"
            Layout.topMargin: 4
            Layout.alignment: Qt.AlignHCenter
            readOnly: true
            selectByMouse: true
            text: root.model.versionLine
            font.family: root.env.body.family
            font.pixelSize: 12
            color: root.env.secondaryLabel
            selectionColor: root.env.accent
            selectedTextColor: root.env.onAccent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "summary"
            Layout.topMargin: 12
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.fillWidth: true
            text: root.model.summary
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            lineHeight: 1.15
            font.family: root.env.body.family
            font.pixelSize: 12
            color: root.env.label
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            Layout.topMargin: 16
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.fillWidth: true
            implicitHeight: 1
            color: root.env.separator
        }

        ColumnLayout {
            objectName: "componentsSection"
            Layout.topMargin: 12
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.fillWidth: true
            spacing: 6

            SectionTitle { text: qsTr("Components") }
            Repeater {
                model: root.model.components
                // A version that would crowd the row (a snapshot's) goes on a
                // line of its own under the name, so the row's texts stay
                // whole.
                delegate: ColumnLayout {
                    id: component
                    required property var modelData
                    readonly property bool versionBelow: versionWidth.advanceWidth > width / 3
                    objectName: "component-" + modelData.name
                    Layout.fillWidth: true
                    spacing: 2
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.accessibleText

                    TextMetrics {
                        id: versionWidth
                        font.family: root.env.body.family
                        font.pixelSize: 12
                        text: component.modelData.version
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8

                        SymbolImage {
                            id: mark
                            objectName: "componentMark"
                            env: root.env
                            name: component.modelData.ok ? "checkmark.circle.fill" : "exclamationmark.circle"
                            size: 11
                            hasColor: true
                            color: component.modelData.ok ? root.colors.green : root.colors.orange
                            Layout.alignment: Qt.AlignVCenter
                        }
                        Text {
                            text: component.modelData.name
                            font.family: root.env.body.family
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: root.env.label
                            Layout.alignment: Qt.AlignBaseline
                            Accessible.ignored: true
                        }
                        Text {
                            text: component.modelData.detail
                            font.family: root.env.body.family
                            font.pixelSize: 12
                            color: root.env.secondaryLabel
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignBaseline
                            Accessible.ignored: true
                        }
                        Text {
                            visible: !component.versionBelow
                            text: component.modelData.version
                            font.family: root.env.body.family
                            font.pixelSize: 12
                            color: root.env.secondaryLabel
                            Layout.leftMargin: 8 - parent.spacing
                            Layout.alignment: Qt.AlignBaseline
                            Accessible.ignored: true
                        }
                    }
                    Text {
                        visible: component.versionBelow
                        text: component.modelData.version
                        font.family: root.env.body.family
                        font.pixelSize: 12
                        color: root.env.secondaryLabel
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                        Layout.leftMargin: mark.width + 8
                        Accessible.ignored: true
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "creditsSection"
            Layout.topMargin: 12
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.fillWidth: true
            spacing: 6

            SectionTitle { text: qsTr("Open Source Libraries") }
            Repeater {
                model: root.model.credits
                delegate: TextEdit {
                    id: credit
                    required property var modelData
                    objectName: "credit-" + modelData.name
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.RichText
                    wrapMode: TextEdit.Wrap
                    font.family: root.env.body.family
                    font.pixelSize: 12
                    color: root.env.label
                    text: '<span style="white-space:pre-wrap">'
                          + modelData.linkHtml.split('<a href=').join('<a style="color:' + root.css(root.env.accent) + '" href=')
                          + '<span style="color:' + root.css(root.env.secondaryLabel) + '">' + modelData.restHtml
                          + '</span></span>'
                    onLinkActivated: link => Markdown.openLink(link, true)
                    Accessible.role: Accessible.Paragraph
                    Accessible.name: text, getText(0, length)
                    HoverHandler {
                        enabled: parent.hoveredLink !== ""
                        cursorShape: Qt.PointingHandCursor
                    }
                    // The library's name links to its page.
                    AccessibleLink {
                        textItem: credit
                        start: 0
                        end: credit.modelData.name.length
                        text: credit.modelData.name
                        url: credit.modelData.url
                        onActivated: url => Markdown.openLink(url, true)
                    }
                }
            }
            Text {
                objectName: "frameworks"
                Layout.fillWidth: true
                text: root.model.frameworksLine
                wrapMode: Text.Wrap
                font.family: root.env.body.family
                font.pixelSize: 11
                color: root.env.tertiaryLabel
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Button {
            id: closeButton
            objectName: "closeButton"
            Layout.topMargin: 14
            Layout.bottomMargin: 20
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(implicitWidth, 88)
            text: qsTr("Close")
            font: root.env.body
            // The default button, where the window starts.
            Accessible.defaultButton: true
            Component.onCompleted: forceActiveFocus(Qt.ActiveWindowFocusReason)
            onClicked: root.closeRequested()
            // The default button: filled with the accent.
            contentItem: Text {
                text: closeButton.text
                font: closeButton.font
                color: root.env.onAccent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 26
                radius: 6
                color: closeButton.down ? Qt.darker(root.env.accent, 1.15) : root.env.accent
                border.color: Qt.darker(root.env.accent, 1.25)
                border.width: 1
            }
        }
    }

    // Close is the default button: Return and Enter press it.
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: root.closeRequested()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: root.closeRequested()
    }
}
