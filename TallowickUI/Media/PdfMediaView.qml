import QtQuick
import QtQuick.Pdf
import Tallowick.UI

// A PDF shown live: every page in one scrolling column, scaled to the width
// of the box, on a clear background. A file that cannot be opened leaves the
// view empty.
Item {
    id: root
    required property ViewEnvironment env
    // The file's address; empty when the library refused to open the file.
    required property url source

    PdfDocument {
        id: document
        source: root.source
    }

    PdfMultiPageView {
        id: view
        objectName: "pdfView"
        anchors.fill: parent
        visible: document.status === PdfDocument.Ready
        document: document
        function fit() {
            if (document.pageCount > 0 && root.width > 0)
                scaleToWidth(root.width, root.height)
        }
        Component.onCompleted: fit()
    }

    Connections {
        target: document
        function onStatusChanged() { view.fit() }
    }
    onWidthChanged: view.fit()
}
