import QtQuick
import QtQuick.Layouts
import Tallowick.UI
import "qrc:/tallowick/views"

// A line of plain text after a symbol, both in one tint; screen readers hear
// it as one text, where the keyboard reaches it. The service line and the
// daemon's refusal of the list.
ReadableLine {
    id: line
    property string symbol
    property color tint
    property string text
    // The objectName of the text item, which tests read.
    property string textName

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    contentItem: RowLayout {
        spacing: 6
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
}
