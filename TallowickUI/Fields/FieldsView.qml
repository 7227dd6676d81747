import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tallowick.UI

// The form of a dialog: one row per field with the control its type calls
// for, the label with its required marker and info button, and under the
// control the validation message or else the help text. Every edit is written
// to the model at once; the view never validates by itself.
Item {
    id: root
    required property ViewEnvironment env
    // The dialog's model: fields (descriptions), values, errors, setValue(id, text).
    required property var model

    // Return in a single-line field: the dialog presses its primary button.
    signal submitted()

    implicitHeight: group.implicitHeight + 2 * group.y
    implicitWidth: 420

    readonly property real labelWidth: Math.min(180, Math.round(width * 0.34))

    function stored(id) {
        const v = model.values[id]
        return v === undefined || v === null ? "" : String(v)
    }

    Rectangle {
        id: group
        objectName: "formGroup"
        x: 0
        y: 0
        width: root.width
        implicitHeight: rows.implicitHeight + 2 * rows.y
        radius: 10
        color: root.env.controlBackground
        border.color: root.env.separator

        Column {
            id: rows
            x: 10
            y: 6
            width: parent.width - 20
            Repeater {
                model: root.model.fields
                delegate: Column {
                    id: row
                    required property var modelData
                    required property int index
                    readonly property string fieldID: modelData.id
                    readonly property string type: modelData.type
                    readonly property string value: root.stored(fieldID)
                    readonly property string error: root.model.errors[fieldID] !== undefined
                                                    ? String(root.model.errors[fieldID]) : ""
                    objectName: "field-" + fieldID
                    width: rows.width
                    topPadding: 8
                    bottomPadding: 8
                    spacing: 4

                    Rectangle {
                        visible: row.index > 0
                        width: row.width
                        height: 1
                        y: -8
                        color: root.env.separator
                    }

                    Loader {
                        width: row.width
                        sourceComponent: {
                            switch (row.type) {
                            case "textarea": return textArea
                            case "dropdown": return dropdown
                            case "radio": return radio
                            case "checkbox": return checkbox
                            case "toggle": return toggle
                            case "date": return date
                            default: return textField
                            }
                        }

                        Component {
                            id: fieldLabel
                            Row {
                                spacing: 4
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: row.modelData.label + (row.modelData.required ? " *" : "")
                                    font: root.env.body
                                    color: root.env.label
                                    width: Math.min(implicitWidth, root.labelWidth - (info.visible ? info.width + 4 : 0))
                                    elide: Text.ElideRight
                                }
                                FieldInfoButton {
                                    id: info
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: row.modelData.info !== undefined && row.modelData.info !== ""
                                    env: root.env
                                    fieldName: row.modelData.label
                                    infoText: visible ? row.modelData.info : ""
                                }
                            }
                        }

                        Component {
                            id: textField
                            RowLayout {
                                spacing: 8
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                TextField {
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    font: root.env.body
                                    text: row.value
                                    placeholderText: row.modelData.placeholder || ""
                                    echoMode: row.type === "secure" ? TextInput.Password : TextInput.Normal
                                    Accessible.name: row.modelData.label
                                    onTextEdited: root.model.setValue(row.fieldID, text)
                                    onAccepted: root.submitted()
                                }
                            }
                        }

                        Component {
                            id: textArea
                            Column {
                                spacing: 6
                                Loader { sourceComponent: fieldLabel }
                                ScrollView {
                                    width: row.width
                                    height: Math.max(70, Math.min(area.implicitHeight, 160))
                                    background: Rectangle {
                                        color: root.env.controlBackground
                                        border.color: root.env.separator
                                        radius: 5
                                    }
                                    TextArea {
                                        id: area
                                        objectName: "control"
                                        font: root.env.body
                                        text: row.value
                                        wrapMode: TextEdit.Wrap
                                        horizontalAlignment: TextEdit.AlignLeft
                                        Accessible.name: row.modelData.label
                                        background: null
                                        onTextChanged: if (text !== row.value) root.model.setValue(row.fieldID, text)
                                    }
                                }
                            }
                        }

                        Component {
                            id: dropdown
                            RowLayout {
                                spacing: 8
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                ComboBox {
                                    id: combo
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    font: root.env.body
                                    textRole: "label"
                                    valueRole: "value"
                                    model: (row.modelData.required ? [] : [{ value: "", label: "\u2014" }])
                                           .concat(row.modelData.options)
                                    // Re-read when the entries arrive, not only when the value changes.
                                    currentIndex: count > 0 ? indexOfValue(row.value) : -1
                                    displayText: currentIndex < 0 ? "" : currentText
                                    Accessible.name: row.modelData.label
                                    onActivated: index => root.model.setValue(row.fieldID, valueAt(index))
                                }
                            }
                        }

                        Component {
                            id: radio
                            RowLayout {
                                spacing: 8
                                Loader {
                                    sourceComponent: fieldLabel
                                    Layout.preferredWidth: root.labelWidth
                                    Layout.alignment: Qt.AlignTop
                                }
                                ButtonGroup { id: choices }
                                Column {
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    Repeater {
                                        model: row.modelData.options
                                        delegate: RadioButton {
                                            required property var modelData
                                            text: modelData.label
                                            font: root.env.body
                                            ButtonGroup.group: choices
                                            checked: row.value === modelData.value
                                            onClicked: root.model.setValue(row.fieldID, modelData.value)
                                        }
                                    }
                                }
                            }
                        }

                        Component {
                            id: checkbox
                            Row {
                                spacing: 4
                                CheckBox {
                                    objectName: "control"
                                    anchors.verticalCenter: parent.verticalCenter
                                    font: root.env.body
                                    text: row.modelData.label + (row.modelData.required ? " *" : "")
                                    checked: FieldSupport.isOn(row.value)
                                    onClicked: root.model.setValue(row.fieldID, checked ? "true" : "false")
                                }
                                FieldInfoButton {
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: row.modelData.info !== undefined && row.modelData.info !== ""
                                    env: root.env
                                    fieldName: row.modelData.label
                                    infoText: visible ? row.modelData.info : ""
                                }
                            }
                        }

                        Component {
                            id: toggle
                            RowLayout {
                                spacing: 8
                                Loader { sourceComponent: fieldLabel; Layout.fillWidth: true }
                                Switch {
                                    objectName: "control"
                                    checked: FieldSupport.isOn(row.value)
                                    Accessible.name: row.modelData.label
                                    onClicked: root.model.setValue(row.fieldID, checked ? "true" : "false")
                                }
                            }
                        }

                        Component {
                            id: date
                            RowLayout {
                                spacing: 8
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                DatePicker {
                                    objectName: "control"
                                    env: root.env
                                    dateText: row.value
                                    Accessible.name: row.modelData.label
                                    onPicked: text => root.model.setValue(row.fieldID, text)
                                }
                                Item { Layout.fillWidth: true }
                            }
                        }
                    }

                    Row {
                        objectName: "error"
                        visible: row.error !== ""
                        spacing: 4
                        SymbolImage {
                            anchors.verticalCenter: parent.verticalCenter
                            env: root.env
                            name: "exclamationmark.circle.fill"
                            size: 12
                            hasColor: true
                            color: root.env.red
                        }
                        Text {
                            text: row.error
                            font: root.env.caption
                            color: root.env.red
                        }
                        Accessible.role: Accessible.StaticText
                        Accessible.name: row.modelData.label + ": " + row.error
                    }

                    Text {
                        objectName: "help"
                        visible: row.error === "" && row.modelData.help !== undefined && row.modelData.help !== ""
                        width: row.width
                        text: row.modelData.help || ""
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
