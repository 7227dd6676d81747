import QtQuick
import QtQuick.Layouts
import Tallowick.UI

// A titled group box: the title above a rounded, lightly filled panel whose
// content is stacked on the leading edge with 6 between rows.
ColumnLayout {
    id: box
    required property ViewEnvironment env
    property string title
    default property alias content: rows.data

    spacing: 6
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    Text {
        text: box.title
        font: box.env.headline
        color: box.env.label
        Accessible.ignored: true
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: rows.implicitHeight + 2 * 12
        radius: 8
        color: box.env.dark ? Qt.rgba(1, 1, 1, 0.05) : Qt.rgba(0, 0, 0, 0.035)
        border.color: box.env.separator
        border.width: 1

        ColumnLayout {
            id: rows
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 6
        }
    }
}
