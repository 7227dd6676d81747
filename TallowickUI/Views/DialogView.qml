import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick.UI

// One dialog of the window and full-screen styles: the header (icon, title,
// subtitle, logo), the message, the media and the form scroll above a divider;
// the footer (countdown, support text, buttons) stays in place below it. The
// view is as tall as its content up to the maximum height of its style. It
// decides nothing about outcomes: buttons call the model's press, and the busy
// state, messages and remaining time are read back from the model.
ThemedItem {
    id: root
    // The dialog's DialogViewModel.
    required property var model
    // The card of a full-screen presentation (larger type, 760 wide).
    property bool fullscreen: false
    // Links of text from a sender that is not trusted open only web and mail
    // addresses.
    property bool restrictLinks: false
    // The colour the view is drawn on (media corners are rounded against it).
    property color surface: env.windowBackground

    readonly property real viewWidth: fullscreen ? 760
                                      : model.size === "compact" ? 420
                                      : model.size === "large" ? 760 : 560
    // The most the view may be high where it is shown (the full-screen card
    // stays inside its screen); less than the style's own maximum makes the
    // content scroll sooner.
    property real heightLimit: Infinity
    readonly property real maxHeight: Math.min(fullscreen ? 820 : 720, heightLimit)
    readonly property real contentPadding: fullscreen ? 36 : 24
    // Room above the header for what the window draws over the view's top
    // edge (its close button).
    property real topInset: 0
    readonly property real footerPadding: fullscreen ? 36 : 24
    readonly property real iconSide: fullscreen ? 84 : 56
    readonly property real logoSide: fullscreen ? 64 : 40
    readonly property font titleFont: Qt.font({ family: env.body.family,
                                                pixelSize: fullscreen ? env.largeTitle.pixelSize
                                                                      : env.title2.pixelSize,
                                                bold: true })
    readonly property font subtitleFont: fullscreen ? env.title3 : env.headline
    readonly property font messageFont: fullscreen ? env.title3 : env.body
    // Footer controls: large in a window, extra large in full screen.
    readonly property real buttonHeight: fullscreen ? 40 : 32
    readonly property font buttonFont: Qt.font({ family: env.body.family,
                                                 pixelSize: fullscreen ? 15 : 13 })

    readonly property var buttons: model.footerButtons
    readonly property string primaryID: {
        for (const b of buttons) if (b.kind === "prominent") return b.id
        return ""
    }
    readonly property string cancelID: {
        for (const b of buttons) if (b.kind === "cancel") return b.id
        return ""
    }
    readonly property var iconChoice: model.icon(env.dark)
    readonly property var logoChoice: model.logo(env.dark)

    // Where the view's parts ended up, for tests and the presenter.
    readonly property alias footerItem: footer
    readonly property alias scrollItem: scroller

    width: viewWidth
    implicitWidth: viewWidth
    implicitHeight: Math.min(maxHeight, scrollContentHeight + 1 + footer.implicitHeight)
    readonly property real scrollContentHeight: column.implicitHeight + 2 * contentPadding + topInset
    // The support text's width on one line, measured apart from the text
    // item, whose size follows the width the layout gives it.
    readonly property real supportWidth: support.visible ? Math.ceil(supportMetrics.advanceWidth) + 1 : 0
    readonly property real footerInfoWidth: Math.max(countdown.visible ? countdown.implicitWidth : 0, supportWidth)
    // Countdown and support text go above the buttons when they do not fit
    // on one line beside them: with the spacing on either side of the
    // flexible space and its own least width between them.
    readonly property bool footerStacked: (countdown.visible || support.visible)
                                          && footerInfoWidth + 2 * footerRow.columnSpacing + 12
                                             + buttonRow.implicitWidth > width - 2 * footerPadding

    // Every way of pressing goes through the model; it drops presses while
    // one is in progress or after the dialog has finished. A press the form
    // refused takes the keyboard to the first field that says why (a
    // screen reader reads it with its message), unless the one that has
    // the keyboard says so itself.
    function pressButton(id, minutes) {
        if (id === "" || model.press(id, minutes === undefined ? null : minutes))
            return
        const field = fieldsView.focusFirstInvalid()
        if (field)
            showInScroller(field)
    }
    // Scrolls the content so that `item` is in view.
    function showInScroller(item) {
        const top = item.mapToItem(column, 0, 0).y + column.y
        const bottom = top + item.height
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top - contentPadding)
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom - scroller.height + contentPadding)
    }

    // The view is on screen once its window shows; the model starts then.
    // Once the window has the keyboard (which a dialog takes only when its
    // person is not typing elsewhere), the first field of a form takes it,
    // else the primary button, so that a screen reader starts there and
    // what the person types then lands there. Given before, it would tell a
    // screen reader that a window without the keyboard has it. A snapshot
    // has no keyboard to give.
    readonly property bool onScreen: Window.window !== null && Window.visibility !== Window.Hidden
    function cameOnScreen() {
        model.start()
        placeOpeningFocus()
    }
    property bool openingFocusPlaced: false
    function placeOpeningFocus() {
        if (openingFocusPlaced || env.snapshot || !onScreen || !Window.active)
            return
        openingFocusPlaced = true
        if (model.fields.length > 0 && fieldsView.focusFirst())
            return
        const target = buttonItem(openingFocusID)
        if (target)
            target.forceActiveFocus(Qt.ActiveWindowFocusReason)
    }
    readonly property bool windowActive: Window.active
    onWindowActiveChanged: placeOpeningFocus()
    // The button that has the keyboard at open: the primary one, which
    // Return presses anyway; no other, which a key pressed by chance would
    // answer. Without a primary button no button has it.
    readonly property string openingFocusID: primaryRoleID
    // The first button of the primary role, also when it is a deferral
    // menu (which is not drawn prominent).
    readonly property string primaryRoleID: {
        for (const b of model.buttons) if (b.role === "primary") return b.id
        return ""
    }
    function buttonItem(id) {
        if (id === "")
            return null
        for (let i = 0; i < buttonRepeater.count; ++i) {
            const item = buttonRepeater.itemAt(i)
            if (item && item.button.id === id)
                return item
        }
        return null
    }
    onOnScreenChanged: if (onScreen) cameOnScreen()
    Component.onCompleted: if (onScreen) cameOnScreen()

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.primaryID !== "" && !root.model.busy && !root.model.keysHeld
        onActivated: root.pressButton(root.primaryID)
    }
    Shortcut {
        sequence: "Escape"
        enabled: root.cancelID !== "" && !root.model.busy && !root.model.keysHeld
        onActivated: root.pressButton(root.cancelID)
    }

    Flickable {
        id: scroller
        objectName: "scroller"
        x: 0
        y: 0
        width: root.width
        height: Math.max(0, root.height - footer.height - divider.height)
        contentWidth: width
        contentHeight: root.scrollContentHeight
        clip: contentHeight > height
        // Bounces only when there is something to scroll.
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            x: root.contentPadding
            y: root.contentPadding + root.topInset
            width: root.width - 2 * root.contentPadding
            spacing: 16

            // Header: icon, title and subtitle, and the logo at the trailing edge.
            RowLayout {
                id: header
                objectName: "header"
                width: parent.width
                spacing: 16

                MediaImage {
                    objectName: "icon"
                    visible: root.iconChoice !== null && root.iconChoice !== undefined
                    description: visible ? Symbols.description(root.iconChoice, qsTr("Icon")) : ""
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: root.iconSide
                    Layout.preferredHeight: root.iconSide
                    env: root.env
                    size: root.iconSide
                    choice: visible ? root.iconChoice : ({ kind: "placeholder" })
                }

                ColumnLayout {
                    Layout.alignment: Qt.AlignTop
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        objectName: "title"
                        Layout.fillWidth: true
                        text: root.model.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: root.titleFont
                        color: root.env.label
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Text {
                        objectName: "subtitle"
                        visible: root.model.subtitle !== ""
                        Layout.fillWidth: true
                        text: root.model.subtitle
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: root.subtitleFont
                        color: root.env.secondaryLabel
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                MediaImage {
                    objectName: "logo"
                    visible: root.logoChoice !== null && root.logoChoice !== undefined
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: root.logoSide
                    Layout.preferredHeight: root.logoSide
                    opacity: 0.9
                    description: visible ? qsTr("Logo") : ""
                    env: root.env
                    size: root.logoSide
                    choice: visible ? root.logoChoice : ({ kind: "placeholder" })
                }
            }

            MarkdownText {
                objectName: "message"
                visible: root.model.message !== ""
                width: parent.width
                env: root.env
                source: root.model.message
                // What of it the scroll view shows (a long message builds
                // only that).
                visibleRange: ({ top: scroller.contentY - column.y - y,
                                 bottom: scroller.contentY + scroller.height - column.y - y })
                // Read whole where the window is announced, as a dialog's
                // text (a screen reader reads the labels of a window that
                // appears, not its paragraphs); its blocks stay below it.
                Accessible.role: Accessible.StaticText
                Accessible.name: spokenText
                baseFont: root.messageFont
                restrictLinks: root.restrictLinks
            }

            Repeater {
                model: root.model.mediaItems(root.env.snapshot)
                delegate: MediaItemView {
                    required property var modelData
                    required property int index
                    objectName: "media-" + index
                    width: column.width
                    env: root.env
                    item: modelData
                    imageChoice: root.model.mediaImage(index, root.env.dark)
                    restrictLinks: root.restrictLinks
                    navigator: root.model
                    surface: root.surface
                }
            }

            FieldsView {
                id: fieldsView
                objectName: "fields"
                visible: root.model.fields.length > 0
                width: parent.width
                env: root.env
                model: root.model
                onSubmitted: if (!root.model.busy && !root.model.keysHeld) root.pressButton(root.primaryID)
            }
        }
    }

    Rectangle {
        id: divider
        objectName: "divider"
        y: scroller.height
        width: root.width
        height: 1
        color: root.env.separator
        opacity: 0.5
    }

    Item {
        id: footer
        objectName: "footer"
        y: divider.y + divider.height
        width: root.width
        implicitHeight: footerRow.implicitHeight + 2 * 16
        height: implicitHeight

        // Countdown and support text at the leading edge, the buttons at the
        // trailing edge; when both do not fit on one line, the text goes
        // above the buttons.
        GridLayout {
            id: footerRow
            x: root.footerPadding
            y: 16
            width: parent.width - 2 * root.footerPadding
            columns: root.footerStacked ? 1 : 3
            rowSpacing: 10
            columnSpacing: 12

            ColumnLayout {
                id: footerInfo
                objectName: "footerInfo"
                visible: countdown.visible || support.visible
                spacing: 2
                Layout.alignment: Qt.AlignVCenter | Qt.AlignLeft
                Layout.fillWidth: root.footerStacked

                RowLayout {
                    id: countdown
                    objectName: "countdown"
                    visible: root.model.countdownText !== ""
                    spacing: 5
                    Accessible.role: Accessible.StaticText
                    Accessible.name: qsTr("Time remaining ") + root.model.countdownText
                    SymbolImage {
                        env: root.env
                        name: "timer"
                        size: root.env.callout.pixelSize + 2
                        hasColor: true
                        color: root.env.secondaryLabel
                    }
                    Text {
                        objectName: "countdownText"
                        text: root.model.countdownText
                        font: root.env.callout
                        color: root.env.secondaryLabel
                        Accessible.ignored: true
                    }
                }

                TextMetrics {
                    id: supportMetrics
                    font: support.font
                    text: support.text
                }
                Text {
                    id: support
                    objectName: "support"
                    readonly property bool isLink: root.model.supportURL !== ""
                    visible: root.model.supportText !== ""
                    // Beside the buttons the text is as wide as it is on one
                    // line; above them it may take the footer's whole width.
                    Layout.fillWidth: root.footerStacked
                    Layout.preferredWidth: root.supportWidth
                    Layout.maximumWidth: root.footerStacked ? footerRow.width : root.supportWidth
                    text: root.model.supportText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Qt.font({ family: root.env.caption.family, pixelSize: root.env.caption.pixelSize,
                                    underline: isLink && (supportMouse.containsMouse || activeFocus) })
                    // A link is a stop of Tab, opened by Return or Space as a
                    // click opens it (underlined while it has the keyboard).
                    activeFocusOnTab: isLink
                    Keys.onPressed: event => {
                        if (!isLink || (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter
                                        && event.key !== Qt.Key_Space))
                            return
                        event.accepted = true
                        if (!root.model.keysHeld && !event.isAutoRepeat)
                            Markdown.openLink(root.model.supportURL, root.restrictLinks)
                    }
                    Keys.onShortcutOverride: event => {
                        if (isLink && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter))
                            event.accepted = true
                    }
                    color: isLink ? root.env.accent : root.env.secondaryLabel
                    Accessible.role: isLink ? Accessible.Link : Accessible.StaticText
                    Accessible.name: text
                    Accessible.description: isLink ? root.model.supportURL : ""
                    Accessible.onPressAction: if (isLink) Markdown.openLink(root.model.supportURL, root.restrictLinks)
                    MouseArea {
                        id: supportMouse
                        anchors.fill: parent
                        enabled: support.isLink
                        hoverEnabled: true
                        cursorShape: support.isLink ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: Markdown.openLink(root.model.supportURL, root.restrictLinks)
                    }
                }
            }

            Item {
                visible: !root.footerStacked
                Layout.fillWidth: true
                Layout.minimumWidth: 12
            }

            Row {
                id: buttonRow
                objectName: "buttons"
                spacing: 12
                Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
                Layout.preferredWidth: implicitWidth
                Repeater {
                    id: buttonRepeater
                    model: root.buttons
                    delegate: DialogButtonView {
                        required property var modelData
                        objectName: "button-" + modelData.id
                        env: root.env
                        button: modelData
                        busy: root.model.busyButtonID === modelData.id
                        enabled: !root.model.busy
                        keysHeld: root.model.keysHeld
                        height: root.buttonHeight
                        font: root.buttonFont
                        onPressRequested: minutes => root.pressButton(modelData.id, minutes)
                    }
                }
            }
        }
    }
}
