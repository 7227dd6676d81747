import QtQuick
import QtQuick.Controls
import Tallowick.UI

// One button of a dialog's footer, drawn after its kind: the prominent
// button filled with the accent, destructive text in red, plain and cancel
// buttons on the control colour, and deferral menus that open their choices
// instead of pressing. While busy it shows a small progress indicator left of
// its label.
Button {
    id: root
    required property ViewEnvironment env
    // { id, label, role, kind, deferralOptions: [{ minutes, label }] }
    required property var button
    property bool busy: false

    // Keys that would answer the dialog do nothing while this holds (its
    // first moment on screen).
    property bool keysHeld: false

    // A press, with the chosen deferral in minutes (null for none).
    signal pressRequested(var minutes)

    // What a click does: a deferral menu opens its choices, any other
    // button is pressed.
    function activate() {
        if (isMenu)
            openMenu()
        else
            root.pressRequested(null)
    }

    // Whether the person brought the keyboard here (Tab, Shift+Tab, a menu
    // of this button closed), not the dialog as it opened. A window that
    // comes back to the front changes nothing.
    property bool chosenByPerson: false
    onActiveFocusChanged: {
        if (activeFocus && focusReason !== Qt.ActiveWindowFocusReason)
            chosenByPerson = focusReason === Qt.TabFocusReason || focusReason === Qt.BacktabFocusReason
                             || focusReason === Qt.PopupFocusReason || focusReason === Qt.MouseFocusReason
    }

    // Return and Enter act on the button that has the keyboard, as Space
    // does (the desktop's convention), once the person brought the
    // keyboard here; otherwise the dialog's own Return presses the primary
    // button.
    readonly property bool takesReturn: chosenByPerson && activeFocus
    Keys.onShortcutOverride: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && root.takesReturn)
            event.accepted = true
    }
    Keys.onPressed: event => {
        const answers = event.key === Qt.Key_Space || event.key === Qt.Key_Return
                        || event.key === Qt.Key_Enter || event.key === Qt.Key_Select
        if (!answers)
            return
        if (root.keysHeld) {
            event.accepted = true
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && root.takesReturn) {
            event.accepted = true
            if (!event.isAutoRepeat && root.enabled)
                root.activate()
        }
    }
    Keys.onReleased: event => {
        // A Space held down from the first moment is let go later.
        if (event.key === Qt.Key_Space && root.keysHeld)
            event.accepted = true
    }

    readonly property string kind: button.kind
    readonly property bool prominent: kind === "prominent"
    readonly property bool isMenu: kind === "deferralMenu"
    readonly property color fill: prominent ? env.accent
                                  : env.dark ? Qt.rgba(1, 1, 1, 0.16) : "#ffffff"
    readonly property color ink: prominent ? env.onAccent
                                 : kind === "destructive" ? env.red : env.label

    focusPolicy: Qt.TabFocus
    leftPadding: 16
    rightPadding: isMenu ? 10 : 16
    topPadding: 0
    bottomPadding: 0
    implicitWidth: Math.max(height * 2.4, implicitContentWidth + leftPadding + rightPadding)
    Accessible.name: button.label
    // A deferral menu says that it opens a menu, and whether it is open
    // (undefined for other buttons: AccessibleViews reads it).
    Accessible.role: isMenu ? Accessible.ButtonMenu : Accessible.Button
    readonly property var menuOpen: isMenu ? menu.opened : undefined
    Accessible.description: isMenu ? qsTr("Choose how long to postpone") : busy ? qsTr("In progress") : ""
    // The button Return presses.
    Accessible.defaultButton: prominent

    onClicked: activate()

    // The label (with the progress indicator or the menu's mark) in the
    // middle of the button, also when the button is wider than its label
    // and whatever the paddings on either side.
    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight
        Row {
            id: content
            objectName: "buttonContent"
            x: Math.round((root.width - width) / 2) - root.leftPadding
            y: Math.round((parent.height - height) / 2)
            spacing: 6
            BusyIndicator {
                objectName: "busyIndicator"
                visible: root.busy && !root.isMenu
                // The button's description says it is in progress.
                Accessible.ignored: true
                running: visible
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                palette.dark: root.ink
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.button.label
                textFormat: Text.PlainText
                font: root.font
                color: root.ink
                opacity: root.enabled ? 1 : 0.45
            }
            Text {
                // The menu's disclosure mark.
                visible: root.isMenu
                anchors.verticalCenter: parent.verticalCenter
                text: "\u25BE"
                font: root.font
                color: root.ink
                opacity: root.enabled ? 1 : 0.45
            }
        }
    }

    background: Rectangle {
        radius: 7
        color: root.down ? Qt.darker(root.fill, root.env.dark ? 0.8 : 1.12) : root.fill
        opacity: root.enabled || root.busy ? 1 : (root.prominent ? 0.55 : 0.7)
        border.width: root.prominent ? 0 : 1
        border.color: root.env.dark ? Qt.rgba(1, 1, 1, 0.10) : Qt.rgba(0, 0, 0, 0.16)
        Rectangle {
            // Keyboard focus ring.
            visible: root.visualFocus
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: root.env.accent
            opacity: 0.6
        }
    }

    // Opens the choices with the first one current and focused, so that a
    // screen reader says the menu has opened and where it is.
    function openMenu() {
        menu.open()
        menu.currentIndex = 0
    }

    Menu {
        id: menu
        objectName: "deferralMenu"
        // Its name to a screen reader.
        title: root.button.label
        // Closed without a choice (Escape, a click elsewhere), or with one
        // the dialog did not end on, the keyboard goes back to this button,
        // not to the window, where Return would press the primary one.
        onClosed: if (root.visible && root.enabled) root.forceActiveFocus(Qt.PopupFocusReason)
        y: -implicitHeight - 4
        // The style's list without its scroll indicator, which a screen
        // reader would list as an unknown element: the few entries never
        // scroll.
        contentItem: ListView {
            implicitHeight: contentHeight
            model: menu.contentModel
            interactive: false
            clip: true
            currentIndex: menu.currentIndex
        }
        Repeater {
            model: root.isMenu && root.button.deferralOptions ? root.button.deferralOptions : []
            delegate: MenuItem {
                required property var modelData
                text: modelData.label
                font: root.env.body
                onTriggered: root.pressRequested(modelData.minutes)
            }
        }
    }
}
