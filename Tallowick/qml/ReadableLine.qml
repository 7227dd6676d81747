import QtQuick
import QtQuick.Controls
import Tallowick.UI

// A line of the status window that the keyboard reaches, so that a screen
// reader reads it where the person goes: Tab moves to it and on, Up and Down
// to the line before or after it. It looks like its content alone, with a
// ring while the keyboard is on it.
Control {
    id: line
    required property ViewEnvironment env
    // How far the ring reaches beyond the line (0 keeps it inside, where
    // the line's container clips).
    property real ringOutset: 3
    readonly property bool isReadableLine: true

    focusPolicy: Qt.TabFocus
    padding: 0
    background: Rectangle {
        visible: line.visualFocus
        x: -line.ringOutset
        y: -line.ringOutset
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
