import QtQuick
import Tallowick.UI

// Administrator text as blocks, 8 apart: headings, paragraphs, bullet and
// numbered lists, quotes and rules. Every text is escaped rich text written
// by the library, so markup can neither load files nor reach the network.
Column {
    id: root
    required property ViewEnvironment env
    property string source
    property font baseFont: env.body
    property color textColor: env.label
    // Text from a sender that is not trusted opens only web and mail links.
    property bool restrictLinks: false

    signal linkActivated(string link)

    spacing: 8
    onLinkActivated: link => Markdown.openLink(link, restrictLinks)

    // Links take the accent colour and code spans a subtle background; the
    // rich text holds no "<a href=" or "<code>" but the library's own, so
    // this cannot touch administrator text.
    function styled(html) {
        return html.split('<a href=').join('<a style="color:' + env.accent + '" href=')
                   .split('<code>').join('<code style="background-color:' + env.codeBackground + '">')
    }

    component BlockText: TextEdit {
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        color: root.textColor
        selectionColor: root.env.accent
        selectedTextColor: root.env.onAccent
        font: root.baseFont
        onLinkActivated: link => root.linkActivated(link)
        HoverHandler {
            enabled: parent.hoveredLink !== ""
            cursorShape: Qt.PointingHandCursor
        }
    }

    component ListRows: Column {
        id: list
        property var items: []
        property bool numbered: false
        width: parent ? parent.width : 0
        spacing: 4
        Repeater {
            model: list.items
            delegate: Row {
                required property string modelData
                required property int index
                width: list.width
                spacing: 6
                Text {
                    id: marker
                    text: list.numbered ? qsTr("%1.").arg(index + 1) : qsTr("\u2022")
                    font: root.baseFont
                    color: root.textColor
                    Accessible.ignored: !list.numbered
                    anchors.baseline: itemText.baseline
                }
                BlockText {
                    id: itemText
                    width: parent.width - marker.width - parent.spacing
                    text: root.styled(modelData)
                }
            }
        }
    }

    Repeater {
        model: Markdown.blocks(root.source)
        delegate: Loader {
            id: blockLoader
            required property var modelData
            width: root.width
            sourceComponent: {
                switch (modelData.kind) {
                case "heading": return heading
                case "bullet": return bullets
                case "numbered": return numbers
                case "quote": return quote
                case "rule": return rule
                default: return paragraph
                }
            }

            Component {
                id: heading
                BlockText {
                    width: blockLoader.width
                    text: root.styled(blockLoader.modelData.html)
                    font: blockLoader.modelData.level === 1 ? root.env.title2Bold
                        : blockLoader.modelData.level === 2 ? root.env.title3Bold
                        : root.env.headline
                    Accessible.role: Accessible.Heading
                }
            }
            Component {
                id: paragraph
                BlockText {
                    width: blockLoader.width
                    text: root.styled(blockLoader.modelData.html)
                }
            }
            Component {
                id: bullets
                ListRows { items: blockLoader.modelData.items }
            }
            Component {
                id: numbers
                ListRows { items: blockLoader.modelData.items; numbered: true }
            }
            Component {
                id: quote
                Row {
                    width: blockLoader.width
                    spacing: 8
                    Rectangle {
                        width: 3
                        height: quoteText.height
                        radius: 1.5
                        color: root.env.tertiaryLabel
                    }
                    BlockText {
                        id: quoteText
                        width: parent.width - 3 - parent.spacing
                        text: root.styled(blockLoader.modelData.html)
                        color: root.env.secondaryLabel
                    }
                }
            }
            Component {
                id: rule
                Item {
                    width: blockLoader.width
                    height: 9
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        height: 1
                        color: root.env.separator
                    }
                }
            }
        }
    }
}
