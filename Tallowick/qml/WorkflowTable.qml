import QtQuick
import QtQuick.Controls
import Tallowick.UI
import Tallowick.App

// The workflows as a table with the columns Workflow, Status, Runs and Stage,
// at least 160 high; more rows than fit scroll.
Rectangle {
    id: table
    required property ViewEnvironment env
    required property WorkflowRowsModel rows

    readonly property int rowHeight: 24
    readonly property int numberWidth: 68
    readonly property int idWidth: Math.round((width - 2 * numberWidth) * 0.42)

    implicitHeight: Math.max(160, Math.min(header.height + rows.count * rowHeight + 2, 320))
    radius: 6
    color: env.controlBackground
    border.color: env.separator
    border.width: 1
    clip: true
    Accessible.role: Accessible.Table
    Accessible.name: qsTr("Workflows")

    component Cell: Text {
        property bool numeric: false
        height: parent.height
        leftPadding: 8
        rightPadding: 8
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: numeric ? Text.AlignRight : Text.AlignLeft
        elide: Text.ElideRight
        font: table.env.body
        color: table.env.label
        Accessible.role: Accessible.Cell
        Accessible.name: text
    }

    Column {
        anchors.fill: parent
        anchors.margins: 1

        Row {
            id: header
            width: parent.width
            height: 26
            Accessible.role: Accessible.Row
            Repeater {
                model: [
                    { title: qsTr("Workflow"), numeric: false },
                    { title: qsTr("Status"), numeric: false },
                    { title: qsTr("Runs"), numeric: true },
                    { title: qsTr("Stage"), numeric: true }
                ]
                delegate: Cell {
                    required property var modelData
                    required property int index
                    width: index === 0 ? table.idWidth
                         : index === 1 ? header.width - table.idWidth - 2 * table.numberWidth
                         : table.numberWidth
                    text: modelData.title
                    numeric: modelData.numeric
                    font: table.env.headline
                    color: table.env.secondaryLabel
                    Accessible.role: Accessible.ColumnHeader
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: table.env.separator
        }
        ListView {
            id: list
            objectName: "workflowRows"
            width: parent.width
            height: parent.height - header.height - 1
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: table.rows
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            // Each row is a line the keyboard reaches, read whole with the
            // columns' names.
            delegate: ReadableLine {
                id: row
                required property int index
                required property string workflowID
                required property string status
                required property string runs
                required property string stage
                width: list.width
                height: table.rowHeight
                env: table.env
                ringOutset: 0
                Accessible.role: Accessible.Row
                Accessible.name: workflowID + ", " + status + ", " + qsTr("runs ") + runs + ", " + qsTr("stage ") + stage
                onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(index, ListView.Contain)
                contentItem: Rectangle {
                    color: row.index % 2 === 1 ? (table.env.dark ? Qt.rgba(1, 1, 1, 0.04) : Qt.rgba(0, 0, 0, 0.03))
                                               : "transparent"
                    Row {
                        anchors.fill: parent
                        Cell { width: table.idWidth; text: row.workflowID }
                        Cell {
                            width: row.width - table.idWidth - 2 * table.numberWidth
                            text: row.status
                        }
                        Cell { width: table.numberWidth; text: row.runs; numeric: true }
                        Cell { width: table.numberWidth; text: row.stage; numeric: true }
                    }
                }
            }
        }
    }
}
