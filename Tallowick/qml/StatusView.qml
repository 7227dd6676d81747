import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick.UI
import Tallowick.App
import "qrc:/tallowick/views"

// The status window's content, 560 wide: the header with the app's name,
// version and buttons; the service line; the Health and Workflows boxes; the
// hint where the logs are.
ThemedItem {
    id: root
    required property StatusModel model
    signal aboutRequested()
    signal refreshRequested()

    readonly property StatusColors colors: StatusColors { dark: root.env.dark }

    implicitWidth: 560
    implicitHeight: stack.implicitHeight + 40

    ColumnLayout {
        id: stack
        x: 20
        y: 20
        width: root.width - 40
        spacing: 16

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            spacing: 12

            AppIcon {
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                Accessible.ignored: true
            }
            // Takes what the buttons leave: a snapshot's version is long, and
            // wraps rather than pushing the buttons out of the window.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "appName"
                    text: qsTr("Tallowick")
                    font.family: root.env.body.family
                    font.pixelSize: 22
                    font.bold: true
                    color: root.env.label
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    objectName: "appVersion"
                    Layout.fillWidth: true
                    text: qsTr("Version ") + root.model.appVersion
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    font: root.env.body
                    color: root.env.secondaryLabel
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            SymbolButton {
                objectName: "aboutButton"
                env: root.env
                text: qsTr("About")
                symbol: "info.circle"
                onClicked: root.aboutRequested()
            }
            SymbolButton {
                objectName: "refreshButton"
                env: root.env
                text: qsTr("Refresh")
                symbol: "arrow.clockwise"
                onClicked: root.refreshRequested()
            }
        }

        // Absent until the daemon answered or a refresh failed. Once there,
        // it has the keyboard unless the person moved it elsewhere, so that
        // a screen reader says the service's state as the window opens.
        NoticeLine {
            id: serviceLine
            objectName: "serviceLine"
            visible: root.model.serviceLine !== ""
            onVisibleChanged: {
                const focused = Window.activeFocusItem
                if (visible && (!focused || focused === Window.contentItem)) {
                    givenQuietly = true
                    forceActiveFocus(Qt.OtherFocusReason)
                }
            }
            Layout.fillWidth: true
            env: root.env
            symbol: root.model.hasError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
            tint: root.model.hasError ? root.colors.orange : root.colors.green
            text: root.model.serviceLine
            textName: "serviceText"
        }

        TitledBox {
            objectName: "healthBox"
            env: root.env
            title: qsTr("Health")
            Layout.fillWidth: true

            Repeater {
                model: root.model.checks
                delegate: ReadableLine {
                    id: check
                    required property string name
                    required property bool ok
                    required property string detail
                    objectName: "check-" + name
                    Layout.fillWidth: true
                    env: root.env
                    Accessible.role: Accessible.ListItem
                    Accessible.name: name + ", " + (ok ? qsTr("passed") : qsTr("failed")) + ", " + detail

                    contentItem: RowLayout {
                        spacing: 8
                        SymbolImage {
                            env: root.env
                            name: check.ok ? "checkmark.circle" : "xmark.circle"
                            size: 18
                            hasColor: true
                            color: check.ok ? root.colors.green : root.colors.red
                            Layout.alignment: Qt.AlignTop
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            Text {
                                Layout.fillWidth: true
                                text: check.name
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: root.env.body
                                color: root.env.label
                            }
                            Text {
                                Layout.fillWidth: true
                                text: check.detail
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: root.env.caption
                                color: root.env.secondaryLabel
                            }
                        }
                    }
                }
            }
        }

        TitledBox {
            objectName: "workflowsBox"
            env: root.env
            title: qsTr("Workflows")
            Layout.fillWidth: true

            // The daemon's refusal of the list, where the list would be.
            NoticeLine {
                objectName: "workflowsError"
                visible: root.model.hasWorkflowsError
                Layout.fillWidth: true
                env: root.env
                symbol: "exclamationmark.triangle.fill"
                tint: root.colors.orange
                text: root.model.workflowsError
                textName: "workflowsErrorText"
            }
            Text {
                objectName: "noWorkflows"
                visible: root.model.workflows.count === 0 && !root.model.hasWorkflowsError
                Layout.fillWidth: true
                text: qsTr("No workflows configured.")
                font: root.env.body
                color: root.env.secondaryLabel
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            WorkflowTable {
                objectName: "workflowTable"
                visible: root.model.workflows.count > 0
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                env: root.env
                rows: root.model.workflows
            }
        }

        TextEdit {
            objectName: "logHint"
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.Wrap
            text: root.model.logHint
            font: root.env.caption
            color: root.env.secondaryLabel
            selectionColor: root.env.accent
            selectedTextColor: root.env.onAccent
            Accessible.role: Accessible.StaticText
            Accessible.name: text, getText(0, length)
        }
    }
}
