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
    // The part of the text in view, { top, bottom } in its own coordinates,
    // from a view that scrolls it; null: all of it. A long text builds only
    // the blocks in view and near it (and keeps those it built), standing
    // in for the others with their height as estimated from their length:
    // a text of many thousand paragraphs would otherwise take the program
    // seconds and gigabytes to build, all for blocks nobody scrolled to.
    property var visibleRange: null
    readonly property bool buildsInView: visibleRange !== null && source.length > longText
    // A text this long (in characters) builds only what is in view.
    readonly property int longText: 65536
    onPositioningComplete: if (buildsInView) Qt.callLater(buildInView)
    onVisibleRangeChanged: if (buildsInView) Qt.callLater(buildInView)

    // Builds the blocks in view and a view's height above and below it.
    // Later than the change that called for it, so that a block built does
    // not move the others while they are being looked at; the blocks built
    // then take their own height, the text is placed again, and this runs
    // again for what came into view.
    function buildInView() {
        // Until the blocks have their places each is at the top, and
        // would count as in view.
        if (!buildsInView || blocks.count < 2 || blocks.itemAt(blocks.count - 1).y === 0)
            return
        const span = visibleRange.bottom - visibleRange.top
        const top = visibleRange.top - span
        const bottom = visibleRange.bottom + span
        // The blocks are placed in order: the first that ends below the top.
        let low = 0
        let high = blocks.count
        while (low < high) {
            const middle = (low + high) >> 1
            const slot = blocks.itemAt(middle)
            if (slot.y + slot.height < top)
                low = middle + 1
            else
                high = middle
        }
        for (let index = low; index < blocks.count; ++index) {
            const slot = blocks.itemAt(index)
            if (slot.y > bottom)
                break
            slot.built = true
        }
    }

    // The blocks as the library reads them (Markdown.blocks).
    readonly property var blockList: Markdown.blocks(source)
    // The whole text as a screen reader reads it, a block (or list item) a
    // line: for a view that gives it as one text (a dialog's message); of a
    // text that builds only what is in view, its beginning.
    readonly property string spokenText: {
        const lines = []
        let length = 0
        for (const block of blockList) {
            if (buildsInView && length > spokenLimit) {
                lines.push("\u2026")
                break
            }
            if (block.kind === "bullet" || block.kind === "numbered") {
                block.spokenItems.forEach((item, index) => {
                    lines.push((block.kind === "numbered" ? qsTr("%1.").arg(index + 1) + " " : "") + item.plain)
                    length += item.plain.length
                })
            } else if (block.spoken && block.spoken.plain !== "") {
                lines.push(block.spoken.plain)
                length += block.spoken.plain.length
            }
        }
        return lines.join("\n")
    }
    readonly property int spokenLimit: 4096

    FontMetrics {
        id: metrics
        font: root.baseFont
    }
    // The height a block not built would take, from its length: lines of
    // the text's width and font, 8 apart as the blocks are.
    function estimatedHeight(block) {
        const texts = block.kind === "bullet" || block.kind === "numbered"
                      ? block.spokenItems.map(item => item.plain) : [block.spoken ? block.spoken.plain : ""]
        const perLine = Math.max(1, Math.floor(root.width / Math.max(1, metrics.averageCharacterWidth)))
        let lines = 0
        for (const text of texts)
            lines += Math.max(1, Math.ceil(text.length / perLine))
        return block.kind === "rule" ? 9 : lines * metrics.height + (texts.length - 1) * 4
    }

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

    // One block of text. A screen reader reads it as a whole (its plain
    // text) and finds its links apart, each where its text begins, to
    // press them.
    component BlockText: TextEdit {
        id: block
        // { plain, links: [{ text, url, start, end }] } (Markdown.blocks).
        property var spoken: ({ plain: "", links: [] })
        readOnly: true
        selectByMouse: true
        // A click selects or opens a link but leaves the keyboard where it
        // was: a text with the keyboard takes Return and Escape for itself,
        // and the dialog's own keys would do nothing after a click on its
        // message.
        activeFocusOnPress: false
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        color: root.textColor
        selectionColor: root.env.accent
        selectedTextColor: root.env.onAccent
        font: root.baseFont
        onLinkActivated: link => root.linkActivated(link)
        Accessible.role: Accessible.Paragraph
        Accessible.name: spoken.plain
        HoverHandler {
            enabled: parent.hoveredLink !== ""
            cursorShape: Qt.PointingHandCursor
        }
        Repeater {
            model: block.spoken.links
            delegate: AccessibleLink {
                required property var modelData
                textItem: block
                start: modelData.start
                end: modelData.end
                text: modelData.text
                url: modelData.url
                onActivated: url => root.linkActivated(url)
            }
        }
    }

    // A list: its items read with their numbers (a bullet is not read).
    component ListRows: Column {
        id: list
        property var items: []
        property var spokenItems: []
        property bool numbered: false
        width: parent ? parent.width : 0
        spacing: 4
        Accessible.role: Accessible.List
        Repeater {
            model: list.items
            delegate: Row {
                required property string modelData
                required property int index
                readonly property var spoken: list.spokenItems[index] || ({ plain: "", links: [] })
                width: list.width
                spacing: 6
                Accessible.role: Accessible.ListItem
                Accessible.name: (list.numbered ? marker.text + " " : "") + spoken.plain
                Text {
                    id: marker
                    text: list.numbered ? qsTr("%1.").arg(index + 1) : qsTr("\u2022")
                    font: root.baseFont
                    color: root.textColor
                    anchors.baseline: itemText.baseline
                }
                BlockText {
                    id: itemText
                    width: parent.width - marker.width - parent.spacing
                    text: root.styled(modelData)
                    spoken: parent.spoken
                    // The item reads it; its links stay apart.
                    Accessible.ignored: true
                }
            }
        }
    }

    // How each kind of block is drawn; made once for all blocks (a text of
    // many thousand blocks would otherwise hold six of each). A block's
    // item is made by its slot's loader (its parent), which holds the
    // block as `modelData`.
    Component {
        id: heading
        BlockText {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            text: root.styled(block.html)
            spoken: block.spoken
            font: block.level === 1 ? root.env.title2Bold
                : block.level === 2 ? root.env.title3Bold
                : root.env.headline
            Accessible.role: Accessible.Heading
        }
    }
    Component {
        id: paragraph
        BlockText {
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
            text: root.styled(block.html)
            spoken: block.spoken
        }
    }
    Component {
        id: bullets
        ListRows {
            readonly property var block: parent ? parent.modelData : ({})
            items: block.items
            spokenItems: block.spokenItems
        }
    }
    Component {
        id: numbers
        ListRows {
            readonly property var block: parent ? parent.modelData : ({})
            items: block.items
            spokenItems: block.spokenItems
            numbered: true
        }
    }
    Component {
        id: quote
        Row {
            id: quoteRow
            readonly property var block: parent ? parent.modelData : ({})
            width: parent ? parent.width : 0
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
                text: root.styled(quoteRow.block.html)
                spoken: quoteRow.block.spoken
                color: root.env.secondaryLabel
            }
        }
    }
    Component {
        id: rule
        Item {
            width: parent ? parent.width : 0
            height: 9
            Accessible.role: Accessible.Separator
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: root.env.separator
            }
        }
    }

    Repeater {
        id: blocks
        model: root.blockList
        delegate: Item {
            id: blockSlot
            required property var modelData
            // Built from the start, or once in view (buildInView), and kept.
            property bool built: !root.buildsInView
            width: root.width
            height: blockLoader.item ? blockLoader.item.height : root.estimatedHeight(modelData)

            Loader {
                id: blockLoader
                readonly property var modelData: blockSlot.modelData
                active: blockSlot.built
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
            }
        }
    }
}
