import QtQuick
import Tallowick.UI

// What a snapshot draws: the dialog view (full-screen mode for full-screen
// dialogs, without the backdrop) or, for a login-window notice, the notice
// with 30 around it, on the window background.
ThemedItem {
    id: root
    required property var model
    readonly property bool notice: model.style === "loginwindow"
    readonly property real margin: notice ? 30 : 0

    implicitWidth: loader.item ? loader.item.implicitWidth + 2 * margin : 0
    implicitHeight: loader.item ? loader.item.implicitHeight + 2 * margin : 0

    Rectangle {
        anchors.fill: parent
        color: root.env.windowBackground
    }

    Loader {
        id: loader
        x: root.margin
        y: root.margin
        sourceComponent: root.notice ? noticeView : dialogView
    }

    Component {
        id: dialogView
        DialogView {
            objectName: "dialogView"
            env: root.env
            model: root.model
            fullscreen: root.model.style === "fullscreen"
            height: implicitHeight
        }
    }

    Component {
        id: noticeView
        LoginWindowNoticeView {
            objectName: "noticeView"
            env: root.env
            model: root.model
            height: implicitHeight
        }
    }
}
