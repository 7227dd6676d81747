import QtQuick
import Tallowick.UI

// A line of the status window that the keyboard reaches, so that a screen
// reader reads it where the person goes: Tab moves to it and on, Up and Down
// to the line before or after it. It looks like its content alone, with a
// ring while the person has the keyboard on it. (An item, not a control: a
// Qt 6.4 control gives itself its own role to a screen reader.)
Item {
    id: line
    required property ViewEnvironment env
    // What the line shows; it takes the line's width.
    property Item contentItem
    // How far the ring reaches beyond the line (0 keeps it inside, where
    // the line's container clips).
    property real ringOutset: 3
    // Set by whoever gives the line the keyboard without the person having
    // moved it (as the window opens): no ring then. Cleared as it leaves.
    property bool givenQuietly: false
    readonly property bool isReadableLine: true

    activeFocusOnTab: true
    implicitWidth: contentItem ? contentItem.implicitWidth : 0
    implicitHeight: contentItem ? contentItem.implicitHeight : 0
    onContentItemChanged: {
        if (!contentItem)
            return
        contentItem.parent = line
        contentItem.anchors.fill = line
    }
    onActiveFocusChanged: if (!activeFocus) givenQuietly = false

    Rectangle {
        visible: line.activeFocus && !line.givenQuietly
        x: -line.ringOutset
        y: -line.ringOutset
        z: 1
        width: line.width + 2 * line.ringOutset
        height: line.height + 2 * line.ringOutset
        radius: 4
        color: "transparent"
        border.width: 2
        border.color: line.env.accent
        opacity: 0.6
    }

    function moveToLine(forward) {
        for (let next = nextItemInFocusChain(forward); next && next !== line; next = next.nextItemInFocusChain(forward)) {
            if (next.isReadableLine === true) {
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                return
            }
        }
    }
    Keys.onUpPressed: moveToLine(false)
    Keys.onDownPressed: moveToLine(true)
}
