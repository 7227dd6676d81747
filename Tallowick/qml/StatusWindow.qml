import QtQuick
import QtQuick.Window
import Tallowick.UI
import Tallowick.App

// The "status" window: as tall as its content and exactly 560 wide. Decides
// what the content's buttons do.
Window {
    id: window
    required property ViewEnvironment env
    required property StatusModel model
    required property TallowickApp app

    title: qsTr("Tallowick")
    color: env.windowBackground
    width: 560
    height: content.implicitHeight
    minimumWidth: 560
    maximumWidth: 560
    minimumHeight: content.implicitHeight
    maximumHeight: content.implicitHeight

    StatusView {
        id: content
        objectName: "statusView"
        width: window.width
        height: implicitHeight
        env: window.env
        model: window.model
        onAboutRequested: window.app.openWindow("about")
        onRefreshRequested: window.model.refresh()
    }
}
