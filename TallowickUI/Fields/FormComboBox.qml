import QtQuick
import QtQuick.Controls
import Tallowick.UI

// A pop-up picker over a list of { value, label } entries. Entry labels are
// administrator text, drawn as plain text in the button and in the list.
ComboBox {
    id: root
    required property ViewEnvironment env
    // Shown, dimmed, while no choice is made (nothing chosen, or the empty
    // entry); without a hint the box shows the empty entry's own label.
    property string hint
    readonly property bool showsHint: hint !== "" && (currentIndex < 0 || valueAt(currentIndex) === "")

    font: env.body
    textRole: "label"
    valueRole: "value"
    leftPadding: 7
    // Fusion draws the arrow in the right padding.
    rightPadding: 24

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 26
        radius: 5
        color: root.env.fieldBackground
        border.color: root.visualFocus || root.popup.visible ? root.env.accent : root.env.controlBorder
        border.width: root.visualFocus ? 2 : 1
    }

    contentItem: Text {
        objectName: "shownText"
        text: root.showsHint ? root.hint : root.displayText
        textFormat: Text.PlainText
        font: root.font
        color: root.showsHint ? root.env.secondaryLabel : root.env.label
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    delegate: ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        objectName: "entry"
        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: root.highlightedIndex === index
        font: root.font
        text: modelData.label
        // Read as the entry the arrow keys are on, though the box keeps
        // the keyboard; the empty entry's dash as what it means.
        Accessible.name: modelData.value === "" ? qsTr("None") : modelData.label
        AccessibleField.focused: highlighted && root.popup.opened
        contentItem: Text {
            text: entry.text
            textFormat: Text.PlainText
            font: entry.font
            color: entry.highlighted ? root.env.onAccent : root.env.label
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }
        background: Rectangle {
            radius: 4
            color: entry.highlighted ? root.env.accent : "transparent"
        }
    }

    // The entries as a menu of the box, as the desktop's own boxes offer
    // them: a screen reader reads them, and the chosen one, and chooses one
    // by pressing it, without opening the list.
    Item {
        objectName: "accessibleEntries"
        anchors.fill: parent
        Accessible.role: Accessible.PopupMenu
        Accessible.name: root.Accessible.name
        Repeater {
            model: root.model
            delegate: Item {
                required property var modelData
                required property int index
                Accessible.role: Accessible.MenuItem
                // The empty entry's dash reads as what it means.
                Accessible.name: modelData.value === "" ? qsTr("None") : modelData.label
                Accessible.selectable: true
                Accessible.selected: index === root.currentIndex
                Accessible.onPressAction: if (root.enabled) root.activated(index)
            }
        }
    }

    // What the box shows is read as its value; when the list closes, the
    // box is read again, with the choice.
    AccessibleField.text: showsHint ? hint : currentIndex < 0 ? "" : valueAt(currentIndex) === "" ? qsTr("None") : currentText
    AccessibleField.focused: activeFocus && !popup.visible

    popup.padding: 4
    popup.background: PopoverBackground { env: root.env; radius: 6 }
}
