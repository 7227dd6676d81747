import QtQuick

// A link inside a text item, as a screen reader finds it: an element of the
// link role over where its text begins (to the end of that line), named by
// its text, that a press activates. The text item itself draws and handles
// the pointer.
Item {
    id: link
    // The TextEdit that shows the link.
    required property Item textItem
    // Where the link's text stands in the item's plain text.
    required property int start
    required property int end
    required property string text
    required property string url

    signal activated(string url)

    // Asked again whenever the text is laid out anew.
    readonly property bool laidOut: textItem.width, textItem.contentHeight, textItem.length >= end
    readonly property rect first: laidOut ? textItem.positionToRectangle(start) : Qt.rect(0, 0, 0, 0)
    readonly property rect last: laidOut ? textItem.positionToRectangle(end) : Qt.rect(0, 0, 0, 0)

    x: first.x
    y: first.y
    width: Math.max(1, last.y === first.y ? last.x - first.x : textItem.width - first.x)
    height: first.height
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.description: url
    Accessible.onPressAction: activated(url)
}
