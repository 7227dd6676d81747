import QtQuick
import QtQuick.Controls
import Tallowick.UI

// One media item of a dialog: its content in a box of the item's height with
// rounded corners, and the caption 6 below it. What the box holds was decided
// by the library (MediaItemContent); anything that cannot be shown becomes
// the "Content unavailable" label or stays empty.
Column {
    id: root
    required property ViewEnvironment env
    // { kind, inset, path, fileURL, url, height, caption, markdown, autoplay, loop }
    required property var item
    // For an image: MediaImages.choose() of the source for the appearance.
    property var imageChoice: null
    property bool restrictLinks: false
    // Decides where a web page may go: decideWebNavigation(url, cause).
    property var navigator: null
    // The colour around the item, which its rounded corners show.
    property color surface: env.windowBackground

    readonly property string kind: item.kind

    spacing: 6

    Item {
        id: box
        objectName: "mediaBox"
        width: root.width
        height: root.item.height
        clip: true

        Loader {
            id: content
            objectName: "content"
            anchors.fill: parent
            anchors.margins: root.kind === "image" ? root.item.inset : 0
            sourceComponent: {
                switch (root.kind) {
                case "image": return image
                case "markdown": return markdown
                case "pdfThumbnail": return pdfThumbnail
                case "pdf": return pdf
                case "video": return video
                case "web": return web
                default: return unavailable
                }
            }
        }

        // Rounded corners over whatever the content drew.
        RoundedCorners {
            anchors.fill: parent
            radius: 10
            color: root.surface
        }
    }

    Text {
        objectName: "caption"
        visible: root.item.caption !== ""
        width: root.width
        horizontalAlignment: Text.AlignHCenter
        text: root.item.caption
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: root.env.caption
        color: root.env.secondaryLabel
        // An image is read with its caption as its name.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: root.kind === "image"
    }

    Component {
        id: image
        MediaImage {
            description: root.item.caption !== "" ? root.item.caption : qsTr("Image")
            env: root.env
            choice: root.imageChoice !== null && root.imageChoice !== undefined
                    ? root.imageChoice : ({ kind: "placeholder" })
        }
    }

    Component {
        id: markdown
        ScrollView {
            objectName: "markdownScroll"
            contentWidth: availableWidth
            // The text's inset counts below it too, so its last line shows
            // whole when scrolled to the end.
            contentHeight: markdownText.implicitHeight + 20
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            background: Rectangle { color: root.env.controlBackground }
            MarkdownText {
                id: markdownText
                x: 10
                y: 10
                width: parent.width - 20
                env: root.env
                source: root.item.markdown
                baseFont: root.env.body
                restrictLinks: root.restrictLinks
            }
        }
    }

    Component {
        id: pdfThumbnail
        PdfThumbnail {
            objectName: "pdfThumbnail"
            path: root.item.path
            borderColor: root.env.quaternaryLabel
        }
    }

    Component {
        id: pdf
        Loader {
            Component.onCompleted: setSource("PdfMediaView.qml", { env: root.env, source: root.item.fileURL })
        }
    }

    Component {
        id: video
        Loader {
            // The video plugin is loaded here, with the first video a
            // process shows.
            Component.onCompleted: {
                if (VideoMedia.prepare())
                    setSource("VideoMediaView.qml", { env: root.env, source: root.item.fileURL,
                                                      autoplay: root.item.autoplay, loop: root.item.loop })
                else
                    sourceComponent = unavailable
            }
        }
    }

    Component {
        id: web
        Loader {
            // No page is loaded for a snapshot, nor where no web view may be
            // made (a process running as root). The web engine is loaded
            // here, with the first page a process shows.
            Component.onCompleted: {
                if (root.env.snapshot)
                    sourceComponent = webSnapshot
                else if (!WebMedia.prepare())
                    sourceComponent = unavailable
                else
                    setSource("WebMediaView.qml", { env: root.env, url: root.item.url, navigator: root.navigator })
            }
        }
    }

    // A page is never loaded for a snapshot: its address stands in for it.
    Component {
        id: webSnapshot
        Rectangle {
            objectName: "webPlaceholder"
            color: root.env.controlBackground
            Column {
                anchors.centerIn: parent
                width: parent.width - 40
                spacing: 8
                SymbolImage {
                    anchors.horizontalCenter: parent.horizontalCenter
                    env: root.env
                    name: "globe"
                    size: 36
                    hasColor: true
                    color: root.env.tertiaryLabel
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: WebMedia.displayHost(root.item.url)
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font: root.env.callout
                    color: root.env.secondaryLabel
                }
            }
        }
    }

    Component {
        id: unavailable
        Item {
            objectName: "unavailable"
            Row {
                anchors.centerIn: parent
                spacing: 6
                SymbolImage {
                    anchors.verticalCenter: parent.verticalCenter
                    env: root.env
                    name: "exclamationmark.triangle"
                    size: root.env.body.pixelSize + 3
                    hasColor: true
                    color: root.env.secondaryLabel
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: qsTr("Content unavailable")
                    font: root.env.body
                    color: root.env.secondaryLabel
                }
            }
        }
    }
}
