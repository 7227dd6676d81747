import QtQuick
import QtQuick.Layouts
import Tallowick.UI
import "qrc:/tallowick/views"

// A line of plain text after a symbol, both in one tint; screen readers hear
// it as one text. The service line and the daemon's refusal of the list.
RowLayout {
    id: line
    required property ViewEnvironment env
    property string symbol
    property color tint
    property string text
    // The objectName of the text item, which tests read.
    property string textName

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    SymbolImage {
        env: line.env
        name: line.symbol
        size: 16
        hasColor: true
        color: line.tint
        Layout.alignment: Qt.AlignTop
    }
    Text {
        objectName: line.textName
        Layout.fillWidth: true
        text: line.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: line.env.body
        color: line.tint
    }
}
