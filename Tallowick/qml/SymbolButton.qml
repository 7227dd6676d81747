import QtQuick
import QtQuick.Controls
import Tallowick.UI
import "qrc:/tallowick/views"

// A push button with a symbol before its title.
Button {
    id: button
    required property ViewEnvironment env
    property string symbol

    font: env.body
    leftPadding: 12
    rightPadding: 12
    topPadding: 5
    bottomPadding: 5
    Accessible.name: text

    contentItem: Row {
        spacing: 6
        SymbolImage {
            env: button.env
            name: button.symbol
            size: 16
            hasColor: true
            color: button.env.label
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font: button.font
            color: button.env.label
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
