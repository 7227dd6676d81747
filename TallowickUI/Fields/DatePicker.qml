import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick.UI
import "Popovers.js" as Popovers

// A date-only picker: a button that shows the day and opens a month
// calendar. It reads the stored text and writes "yyyy-MM-dd" only when the
// user picks a day; opening it stores nothing.
Button {
    id: root
    required property ViewEnvironment env
    // The stored text; a text that names no day shows the hint, dimmed, or
    // nothing, and the calendar then opens on today with no day chosen.
    property string dateText
    property string hint
    // The calendar stays inside this item (the form), 8 from its edges.
    property Item boundary: null

    signal picked(string text)

    readonly property var shown: FieldSupport.day(dateText)
    property int visibleYear: shown.year
    property int visibleMonth: shown.month

    font: env.body
    readonly property bool hasDay: shown.stored
    text: hasDay ? FieldSupport.dayLabel(shown.year, shown.month, shown.day) : hint
    // The day it shows, in words (a screen reader reads the name).
    readonly property string spokenText: hasDay ? FieldSupport.spokenDay(shown.year, shown.month, shown.day)
                                                : (hint !== "" ? hint : qsTr("No date"))
    leftPadding: 8
    rightPadding: 8
    topPadding: 5
    bottomPadding: 5
    contentItem: Text {
        objectName: "shownText"
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        color: root.hasDay ? root.env.label : root.env.secondaryLabel
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 26
        radius: 5
        color: root.env.fieldBackground
        border.color: root.visualFocus || calendar.visible ? root.env.accent : root.env.controlBorder
        border.width: root.visualFocus ? 2 : 1
    }
    Accessible.description: qsTr("Opens a calendar")
    // A screen reader may also write the day ("yyyy-MM-dd", or any form a
    // date field reads); a text that names no day changes nothing.
    AccessibleField.takesText: true
    AccessibleField.text: dateText
    AccessibleField.onTextEntered: text => {
        const entered = FieldSupport.day(text)
        if (entered.stored)
            picked(FieldSupport.dayText(entered.year, entered.month, entered.day))
    }
    onClicked: {
        visibleYear = shown.year
        visibleMonth = shown.month
        cursor = { year: shown.year, month: shown.month, day: shown.day }
        calendar.open()
    }

    // The day the arrow keys are on while the calendar is open: read as
    // focused, and picked by Enter or Space.
    property var cursor: ({ year: shown.year, month: shown.month, day: shown.day })
    function moveCursor(days, months) {
        const moved = new Date(Date.UTC(cursor.year, cursor.month - 1 + months, 1))
        // A month later or earlier keeps the day where the month has it.
        const lastDay = new Date(Date.UTC(moved.getUTCFullYear(), moved.getUTCMonth() + 1, 0)).getUTCDate()
        moved.setUTCDate(Math.min(cursor.day, lastDay) + days)
        cursor = { year: moved.getUTCFullYear(), month: moved.getUTCMonth() + 1, day: moved.getUTCDate() }
        visibleYear = cursor.year
        visibleMonth = cursor.month
    }

    Popup {
        id: calendar
        objectName: "calendarPopup"
        // Its name to a screen reader.
        property string title: qsTr("Calendar")
        padding: 10
        margins: 8
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        focus: true
        onAboutToShow: Popovers.place(calendar, root, root.boundary, 4, root.Window.height, false)
        // Closed by a pick, by Escape or by a click elsewhere, the keyboard
        // goes back to the date, not to the window's first control.
        onClosed: root.forceActiveFocus(Qt.PopupFocusReason)

        background: PopoverBackground { env: root.env }

        contentItem: ColumnLayout {
            spacing: 6
            focus: true
            // Left and right move a day, up and down a week, Page Up and
            // Page Down a month; Enter, Return or Space pick the day.
            Keys.onPressed: event => {
                switch (event.key) {
                case Qt.Key_Left: root.moveCursor(-1, 0); break
                case Qt.Key_Right: root.moveCursor(1, 0); break
                case Qt.Key_Up: root.moveCursor(-7, 0); break
                case Qt.Key_Down: root.moveCursor(7, 0); break
                case Qt.Key_PageUp: root.moveCursor(0, -1); break
                case Qt.Key_PageDown: root.moveCursor(0, 1); break
                case Qt.Key_Return:
                case Qt.Key_Enter:
                case Qt.Key_Space: root.pick(root.cursor.year, root.cursor.month, root.cursor.day); break
                default: return
                }
                event.accepted = true
            }
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    text: "\u2039"
                    font: root.env.title3
                    Accessible.name: qsTr("Previous month")
                    onClicked: {
                        if (root.visibleMonth === 1) { root.visibleMonth = 12; root.visibleYear -= 1 }
                        else root.visibleMonth -= 1
                    }
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: FieldSupport.monthLabel(root.visibleYear, root.visibleMonth)
                    font: root.env.headline
                    color: root.env.label
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                ToolButton {
                    text: "\u203A"
                    font: root.env.title3
                    Accessible.name: qsTr("Next month")
                    onClicked: {
                        if (root.visibleMonth === 12) { root.visibleMonth = 1; root.visibleYear += 1 }
                        else root.visibleMonth += 1
                    }
                }
            }
            DayOfWeekRow {
                Layout.fillWidth: true
                // Each day is read with its weekday.
                Accessible.ignored: true
                locale: grid.locale
                delegate: Text {
                    required property string shortName
                    text: shortName
                    font: root.env.caption
                    color: root.env.secondaryLabel
                    horizontalAlignment: Text.AlignHCenter
                }
            }
            MonthGrid {
                id: grid
                objectName: "monthGrid"
                // The days stand on their own, each named by its date.
                Accessible.ignored: true
                Layout.fillWidth: true
                implicitWidth: 7 * 30
                year: root.visibleYear
                month: root.visibleMonth - 1
                delegate: Item {
                    id: cell
                    required property int day
                    required property int month
                    required property int year
                    readonly property bool inMonth: month === grid.month
                    readonly property bool selected: root.hasDay && year === root.shown.year && month + 1 === root.shown.month
                                                     && day === root.shown.day
                    readonly property bool current: year === root.cursor.year && month + 1 === root.cursor.month
                                                    && day === root.cursor.day
                    implicitWidth: 30
                    implicitHeight: 26
                    // Every day is a button named by its full date.
                    Accessible.role: Accessible.Button
                    Accessible.name: FieldSupport.spokenDay(cell.year, cell.month + 1, cell.day)
                    Accessible.selected: cell.selected
                    Accessible.onPressAction: root.pick(cell.year, cell.month + 1, cell.day)
                    AccessibleField.focused: cell.current && calendar.opened
                    Rectangle {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        radius: 12
                        color: cell.selected ? root.env.accent : "transparent"
                        // The day the keys are on.
                        border.color: cell.current && !cell.selected ? root.env.accent : "transparent"
                        border.width: 2
                    }
                    Text {
                        anchors.centerIn: parent
                        text: cell.day
                        font: root.env.callout
                        color: cell.selected ? root.env.onAccent
                             : cell.inMonth ? root.env.label : root.env.tertiaryLabel
                    }
                    // The text is built from the calendar day the cell shows, not
                    // from an instant, which could fall on another day elsewhere.
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.pick(cell.year, cell.month + 1, cell.day)
                    }
                }
            }
        }
    }

    function pick(year, month, day) {
        calendar.close()
        picked(FieldSupport.dayText(year, month, day))
    }
}
