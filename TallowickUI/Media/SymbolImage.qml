import QtQuick
import Tallowick.UI

// One SF Symbol drawn with the Material Icons font: in its own colour when it
// has one, else in the tint; its effect plays until motion is reduced.
Item {
    id: root
    required property ViewEnvironment env
    property string name
    // The colour to draw with; an invalid colour means the tint.
    property color color: "transparent"
    property bool hasColor: false
    property string effect
    // The side of the square; 0 lets the symbol fill what the parent offers.
    property real size: 0

    readonly property string glyph: Symbols.glyph(name)
    readonly property string effectKind: Symbols.effect(effect)
    readonly property bool animating: effectKind !== "" && !env.reduceMotion && visible
    readonly property real side: size > 0 ? size : Math.min(width, height)

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Text {
        id: symbol
        anchors.centerIn: parent
        width: root.side
        height: root.side
        text: root.glyph
        font.family: root.env.symbolFamily
        font.pixelSize: Math.max(1, root.side)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: root.hasColor ? root.color : root.env.accent
        transformOrigin: Item.Center
        transform: Translate { id: lift; y: 0 }
    }

    SequentialAnimation {
        id: pulse
        running: root.animating && root.effectKind === "pulse"
        loops: Animation.Infinite
        NumberAnimation { target: symbol; property: "opacity"; to: 0.35; duration: 500; easing.type: Easing.InOutQuad }
        NumberAnimation { target: symbol; property: "opacity"; to: 1; duration: 500; easing.type: Easing.InOutQuad }
        onRunningChanged: if (!running) symbol.opacity = 1
    }
    SequentialAnimation {
        id: bounce
        running: root.animating && root.effectKind === "bounce"
        loops: Animation.Infinite
        NumberAnimation { target: lift; property: "y"; to: -root.side * 0.15; duration: 250; easing.type: Easing.OutQuad }
        NumberAnimation { target: lift; property: "y"; to: 0; duration: 250; easing.type: Easing.InQuad }
        PauseAnimation { duration: 600 }
        onRunningChanged: if (!running) lift.y = 0
    }
    SequentialAnimation {
        id: breathe
        running: root.animating && root.effectKind === "breathe"
        loops: Animation.Infinite
        NumberAnimation { target: symbol; property: "scale"; to: 1.12; duration: 1000; easing.type: Easing.InOutSine }
        NumberAnimation { target: symbol; property: "scale"; to: 1; duration: 1000; easing.type: Easing.InOutSine }
        onRunningChanged: if (!running) symbol.scale = 1
    }
    SequentialAnimation {
        id: wiggle
        running: root.animating && root.effectKind === "wiggle"
        loops: Animation.Infinite
        NumberAnimation { target: symbol; property: "rotation"; to: 12; duration: 120 }
        NumberAnimation { target: symbol; property: "rotation"; to: -12; duration: 240 }
        NumberAnimation { target: symbol; property: "rotation"; to: 0; duration: 120 }
        PauseAnimation { duration: 700 }
        onRunningChanged: if (!running) symbol.rotation = 0
    }
    RotationAnimator {
        id: spin
        target: symbol
        from: 0
        to: 360
        duration: 1500
        loops: Animation.Infinite
        running: root.animating && root.effectKind === "rotate"
        onRunningChanged: if (!running) symbol.rotation = 0
    }
}
