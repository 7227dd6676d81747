import QtQuick
import QtWebEngine
import Tallowick.UI

// A web page in a dialog, loaded once. Nothing it stores outlives the view
// (an off-the-record profile), scripts cannot open windows, and every
// navigation, the first load included, is decided by the dialog's policy:
// only https pages on the branding's allowed hosts open here. The page may
// not ask for permissions, downloads, files or the full screen.
Item {
    id: root
    required property ViewEnvironment env
    required property string url
    // Decides navigations: decideWebNavigation(url, cause) -> "allow" | "cancel" | "openExternally".
    required property var navigator

    WebEngineProfile {
        id: profile
        offTheRecord: true
        onDownloadRequested: download => download.cancel()
    }

    WebEngineView {
        id: view
        objectName: "webView"
        anchors.fill: parent
        profile: profile
        settings.javascriptCanOpenWindows: false
        settings.localContentCanAccessFileUrls: false
        settings.localContentCanAccessRemoteUrls: false
        settings.pluginsEnabled: false
        settings.screenCaptureEnabled: false
        backgroundColor: root.env.controlBackground

        onNavigationRequested: request => {
            const cause = request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation
                          ? "link" : "other"
            if (root.navigator && root.navigator.decideWebNavigation(String(request.url), cause) === "allow")
                request.accept()
            else
                request.reject()
        }
        onNewWindowRequested: request => {
            if (root.navigator)
                root.navigator.decideWebNavigation(String(request.requestedUrl), "newWindow")
        }
        onFeaturePermissionRequested: (origin, feature) => view.grantFeaturePermission(origin, feature, false)
        onFileDialogRequested: request => { request.accepted = true; request.dialogReject() }
        onFullScreenRequested: request => request.reject()
        onFileSystemAccessRequested: request => request.reject()
        onAuthenticationDialogRequested: request => { request.accepted = true; request.dialogReject() }

        Component.onCompleted: view.url = root.url
    }
}
