import QtQuick
import Tallowick.UI

// One image of a dialog: a local still image or GIF, or an SF Symbol, chosen
// for the current appearance; anything it cannot draw becomes the "photo"
// placeholder (a GIF that cannot be read leaves its box empty).
Item {
    id: root
    required property ViewEnvironment env
    // What to draw, as MediaImages.choose() describes it:
    // { kind: "file" | "symbol" | "placeholder", path, name, color, hasColor, effect }.
    property var choice: ({ kind: "placeholder" })
    // The side of the square the image fits into; 0 lets it fill its box.
    property real size: 0
    // What a screen reader says for it; an image without one is not read
    // (it only decorates).
    property string description: ""

    readonly property string kind: choice && choice.kind ? choice.kind : "placeholder"
    readonly property bool fileFailed: kind === "file" && file.status === ImageFile.Error

    Accessible.role: Accessible.Graphic
    Accessible.name: description
    Accessible.ignored: description === ""

    implicitWidth: size > 0 ? size : (kind === "file" ? file.implicitWidth : 0)
    implicitHeight: size > 0 ? size : (kind === "file" ? file.implicitHeight : 0)

    ImageFile {
        id: file
        objectName: "imageFile"
        anchors.centerIn: parent
        width: root.size > 0 ? root.size : root.width
        height: root.size > 0 ? root.size : root.height
        visible: root.kind === "file" && status === ImageFile.Ready
        path: root.kind === "file" ? root.choice.path : ""
        playing: !root.env.reduceMotion
    }

    SymbolImage {
        id: symbol
        objectName: "symbol"
        env: root.env
        anchors.centerIn: parent
        width: root.size > 0 ? root.size : root.width
        height: root.size > 0 ? root.size : root.height
        visible: root.kind === "symbol"
        name: root.kind === "symbol" ? root.choice.name : ""
        hasColor: root.kind === "symbol" && root.choice.hasColor === true
        color: hasColor ? root.choice.color : "transparent"
        effect: root.kind === "symbol" && root.choice.effect ? root.choice.effect : ""
    }

    SymbolImage {
        id: placeholder
        objectName: "placeholder"
        env: root.env
        anchors.centerIn: parent
        width: root.size > 0 ? root.size : root.width
        height: root.size > 0 ? root.size : root.height
        visible: root.kind === "placeholder" || (root.fileFailed && !file.animated)
        name: "photo"
        hasColor: true
        color: root.env.tertiaryLabel
    }
}
