import QtQuick
import QtQuick.Window
import Tallowick.UI
import Tallowick.App

// The "about" window: no title bar, as large as its content (the app sizes
// it once the content is laid out). Decides what the content's requests do.
Window {
    id: window
    required property ViewEnvironment env
    required property AboutModel model

    title: qsTr("About Tallowick")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: env.windowBackground

    AboutView {
        id: content
        objectName: "aboutView"
        anchors.fill: parent
        env: window.env
        model: window.model
        onCloseRequested: window.close()
        onMoveRequested: window.startSystemMove()
    }
    // The frame a title bar would otherwise give.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: window.env.dark ? Qt.rgba(1, 1, 1, 0.18) : Qt.rgba(0, 0, 0, 0.22)
        border.width: 1
    }
}
