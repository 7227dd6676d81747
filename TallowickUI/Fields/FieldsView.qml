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
    readonly property real columnSpacing: 8

    // Gives the keyboard to the first field's control, so that what the
    // user types at once lands there; false when there is none to give it
    // to.
    function focusFirst() {
        const row = rowRepeater.count > 0 ? rowRepeater.itemAt(0) : null
        const control = row ? firstWithName(row, "control") : null
        const target = control ? firstFocusable(control) : null
        if (target)
            target.forceActiveFocus(Qt.ActiveWindowFocusReason)
        return target !== null
    }
    // Gives the keyboard to the first field that shows a message, unless
    // the control that has it belongs to such a field; the control that
    // has it then, or null when no field shows one.
    function focusFirstInvalid() {
        let first = null
        for (let i = 0; i < rowRepeater.count; ++i) {
            const row = rowRepeater.itemAt(i)
            if (!row || row.error === "")
                continue
            const control = firstWithName(row, "control")
            const target = control ? firstFocusable(control) : null
            if (!target)
                continue
            if (target.activeFocus || contains(row, Window.activeFocusItem))
                return target
            if (!first)
                first = target
        }
        if (first)
            first.forceActiveFocus(Qt.OtherFocusReason)
        return first
    }
    function contains(ancestor, item) {
        for (let at = item; at; at = at.parent) {
            if (at === ancestor)
                return true
        }
        return false
    }
    function firstWithName(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = firstWithName(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
    function firstFocusable(item) {
        if (!item.visible || !item.enabled)
            return null
        if (item.activeFocusOnTab)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = firstFocusable(item.children[i])
            if (found)
                return found
        }
        return null
    }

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
                id: rowRepeater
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
                    readonly property bool hasInfo: modelData.info !== undefined && modelData.info !== ""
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

                        // The label column: the label (wrapping when long) with its
                        // required marker, and the info button when there is an info text.
                        Component {
                            id: fieldLabel
                            Row {
                                readonly property Item labelText: labelText
                                spacing: 4
                                Text {
                                    id: labelText
                                    anchors.verticalCenter: parent.verticalCenter
                                    objectName: "label"
                                    // A radio group's label is read for its entries (the
                                    // other controls carry their label as their name).
                                    Accessible.ignored: row.type !== "radio"
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: row.modelData.label
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
                                    text: row.modelData.label + (row.modelData.required ? " *" : "")
                                    textFormat: Text.PlainText
                                    font: root.env.body
                                    color: root.env.label
                                    width: Math.min(implicitWidth, root.labelWidth - (info.visible ? info.width + 4 : 0))
                                    wrapMode: Text.Wrap
                                }
                                FieldInfoButton {
                                    id: info
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: row.hasInfo
                                    env: root.env
                                    boundary: root
                                    fieldName: row.modelData.label
                                    infoText: visible ? row.modelData.info : ""
                                }
                            }
                        }

                        Component {
                            id: textField
                            RowLayout {
                                spacing: root.columnSpacing
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                FormTextField {
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    env: root.env
                                    text: row.value
                                    hint: row.modelData.placeholder || ""
                                    echoMode: row.type === "secure" ? TextInput.Password : TextInput.Normal
                                    Accessible.name: row.modelData.label
                                    AccessibleField.label: row.modelData.label
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
                                    AccessibleField.placeholder: hint
                                    AccessibleField.takesText: true
                                    AccessibleField.onTextEntered: text => root.model.setValue(row.fieldID, text)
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
                                    // Only the editor inside is read.
                                    Accessible.ignored: true
                                    width: row.width
                                    height: Math.max(70, Math.min(area.implicitHeight, 160))
                                    background: Rectangle {
                                        color: root.env.fieldBackground
                                        border.color: area.activeFocus ? root.env.accent : root.env.controlBorder
                                        border.width: area.activeFocus ? 2 : 1
                                        radius: 5
                                    }
                                    TextArea {
                                        id: area
                                        objectName: "control"
                                        font: root.env.body
                                        color: root.env.label
                                        text: row.value
                                        textFormat: TextEdit.PlainText
                                        wrapMode: TextEdit.Wrap
                                        horizontalAlignment: TextEdit.AlignLeft
                                        selectionColor: root.env.accent
                                        selectedTextColor: root.env.onAccent
                                        Accessible.name: row.modelData.label
                                        AccessibleField.required: row.modelData.required
                                        AccessibleField.error: row.error
                                        AccessibleField.takesText: true
                                        AccessibleField.onTextEntered: text => root.model.setValue(row.fieldID, text)
                                        background: null
                                        onTextChanged: if (text !== row.value) root.model.setValue(row.fieldID, text)
                                        // Tab (with Ctrl or not) leaves the text, forward or back,
                                        // as in every other control: nothing after it would be
                                        // reachable by keyboard otherwise. A tab character is
                                        // never needed in a form's answer.
                                        Keys.onPressed: event => {
                                            if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
                                                return
                                            const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                                            const next = area.nextItemInFocusChain(forward)
                                            if (next && next !== area)
                                                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                                            event.accepted = true
                                        }
                                    }
                                }
                            }
                        }

                        Component {
                            id: dropdown
                            RowLayout {
                                spacing: root.columnSpacing
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                FormComboBox {
                                    id: combo
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    env: root.env
                                    // The placeholder names the empty entry of an optional
                                    // dropdown and shows while nothing is chosen; a required
                                    // one with a placeholder starts without a choice (the model
                                    // seeds none) and offers only the options.
                                    hint: row.modelData.placeholder || ""
                                    model: (row.modelData.required ? []
                                            : [{ value: "", label: hint !== "" ? hint : "\u2014" }])
                                           .concat(row.modelData.options)
                                    // Re-read when the entries arrive, not only when the value changes.
                                    currentIndex: count > 0 ? indexOfValue(row.value) : -1
                                    displayText: currentIndex < 0 ? "" : currentText
                                    Accessible.name: row.modelData.label
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
                                    onActivated: index => root.model.setValue(row.fieldID, valueAt(index))
                                }
                            }
                        }

                        // The group's label lines up with its first entry.
                        Component {
                            id: radio
                            RowLayout {
                                spacing: root.columnSpacing
                                Loader {
                                    id: radioLabel
                                    sourceComponent: fieldLabel
                                    Layout.preferredWidth: root.labelWidth
                                    Layout.alignment: Qt.AlignTop
                                }
                                ButtonGroup { id: choices }
                                // One Tab stop, as radio groups are on this desktop: the
                                // chosen entry (the first when none is) takes Tab, and the
                                // arrow keys move to the next or previous entry and choose it.
                                Column {
                                    id: radioGroup
                                    objectName: "control"
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignTop
                                    spacing: 6
                                    // Read through the label of each entry, as radio groups
                                    // are on this desktop, not as a panel of its own.
                                    Accessible.ignored: true
                                    readonly property int chosen: {
                                        const options = row.modelData.options || []
                                        for (let i = 0; i < options.length; ++i) {
                                            if (options[i].value === row.value)
                                                return i
                                        }
                                        return -1
                                    }
                                    function move(from, step) {
                                        const count = entries.count
                                        if (count === 0)
                                            return
                                        const target = entries.itemAt((from + step + count) % count)
                                        // The keyboard first: the entry that has it
                                        // stays a Tab stop until it moved.
                                        target.forceActiveFocus(Qt.TabFocusReason)
                                        target.checked = true
                                    }
                                    Repeater {
                                        id: entries
                                        model: row.modelData.options
                                        delegate: FormRadioButton {
                                            required property var modelData
                                            required property int index
                                            width: parent.width
                                            env: root.env
                                            text: modelData.label
                                            ButtonGroup.group: choices
                                            activeFocusOnTab: radioGroup.chosen === index || (radioGroup.chosen < 0 && index === 0)
                                            AccessibleField.labelledBy: radioLabel.item ? radioLabel.item.labelText : null
                                            AccessibleField.required: row.modelData.required
                                            AccessibleField.error: row.error
                                            Keys.onPressed: event => {
                                                const step = event.key === Qt.Key_Down || event.key === Qt.Key_Right ? 1
                                                           : event.key === Qt.Key_Up || event.key === Qt.Key_Left ? -1 : 0
                                                if (step === 0 || event.modifiers & (Qt.ControlModifier | Qt.AltModifier))
                                                    return
                                                radioGroup.move(index, step)
                                                event.accepted = true
                                            }
                                            checked: row.value === modelData.value
                                            // Chosen by the pointer, the keyboard or a screen
                                            // reader (whose toggle sends no click).
                                            onCheckedChanged: if (checked && row.value !== modelData.value)
                                                                  root.model.setValue(row.fieldID, modelData.value)
                                        }
                                    }
                                }
                            }
                        }

                        // The box sits where the other rows' labels begin.
                        Component {
                            id: checkbox
                            Row {
                                spacing: 4
                                FormCheckBox {
                                    objectName: "control"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, row.width - (checkInfo.visible ? checkInfo.width + 4 : 0))
                                    env: root.env
                                    text: row.modelData.label + (row.modelData.required ? " *" : "")
                                    // The marker is read as the required state.
                                    Accessible.name: row.modelData.label
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
                                    checked: FieldSupport.isOn(row.value)
                                    // Ticked by the pointer, the keyboard or a screen reader
                                    // (whose toggle sends no click); the model's own changes
                                    // write nothing back.
                                    onCheckedChanged: if (checked !== FieldSupport.isOn(row.value))
                                                          root.model.setValue(row.fieldID, checked ? "true" : "false")
                                }
                                FieldInfoButton {
                                    id: checkInfo
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: row.hasInfo
                                    env: root.env
                                    boundary: root
                                    fieldName: row.modelData.label
                                    infoText: visible ? row.modelData.info : ""
                                }
                            }
                        }

                        // The switch starts where the other rows' controls start.
                        Component {
                            id: toggle
                            RowLayout {
                                spacing: root.columnSpacing
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                FormSwitch {
                                    objectName: "control"
                                    env: root.env
                                    checked: FieldSupport.isOn(row.value)
                                    Accessible.name: row.modelData.label
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
                                    // Ticked by the pointer, the keyboard or a screen reader
                                    // (whose toggle sends no click); the model's own changes
                                    // write nothing back.
                                    onCheckedChanged: if (checked !== FieldSupport.isOn(row.value))
                                                          root.model.setValue(row.fieldID, checked ? "true" : "false")
                                }
                                Item { Layout.fillWidth: true }
                            }
                        }

                        Component {
                            id: date
                            RowLayout {
                                spacing: root.columnSpacing
                                Loader { sourceComponent: fieldLabel; Layout.preferredWidth: root.labelWidth }
                                DatePicker {
                                    objectName: "control"
                                    env: root.env
                                    boundary: root
                                    dateText: row.value
                                    hint: row.modelData.placeholder || ""
                                    // Read with the day it shows, in words.
                                    Accessible.name: row.modelData.label + " " + spokenText
                                    AccessibleField.required: row.modelData.required
                                    AccessibleField.error: row.error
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
                            id: errorMark
                            y: Math.round((errorText.lineHeightPx - height) / 2)
                            env: root.env
                            name: "exclamationmark.circle.fill"
                            size: 13
                            hasColor: true
                            color: root.env.red
                        }
                        Text {
                            id: errorText
                            objectName: "errorText"
                            readonly property real lineHeightPx: fontMetrics.height
                            width: row.width - errorMark.width - 4
                            text: row.error
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: root.env.caption
                            color: root.env.red
                            FontMetrics { id: fontMetrics; font: root.env.caption }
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
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
