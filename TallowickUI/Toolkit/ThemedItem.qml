import QtQuick
import Tallowick.UI

// The root of a view tree: hands the environment's theme to the palette that
// every control below reads, the same in the active and the inactive group
// (offscreen windows are never active, and dialogs should look alike either way).
Item {
    id: root
    required property ViewEnvironment env

    palette.window: env.windowBackground
    palette.windowText: env.label
    // Editable fields sit a shade darker than the form in the dark scheme.
    palette.base: env.fieldBackground
    palette.alternateBase: env.windowBackground
    palette.text: env.label
    palette.button: env.dark ? "#505050" : env.controlBackground
    palette.buttonText: env.label
    palette.brightText: env.onAccent
    palette.highlight: env.accent
    palette.highlightedText: env.onAccent
    palette.link: env.accent
    palette.linkVisited: env.accent
    palette.placeholderText: env.secondaryLabel
    palette.toolTipBase: env.popoverBackground
    palette.toolTipText: env.label
    palette.light: env.dark ? Qt.rgba(1, 1, 1, 0.22) : "#ffffff"
    palette.midlight: env.dark ? Qt.rgba(1, 1, 1, 0.16) : "#f4f4f4"
    palette.mid: env.controlBorder
    palette.dark: env.dark ? "#8a8a8a" : "#9a9a9a"
    palette.shadow: "#000000"
}
