import QtQuick

// The status colours of the app in the light or dark scheme: green for what
// runs, orange for what needs a look, red for a failed check. Text in these
// colours stays readable on the window's grey.
QtObject {
    property bool dark: false
    readonly property color green: dark ? "#32D74B" : "#1F9D3A"
    readonly property color orange: dark ? "#FF9F0A" : "#C96A00"
    readonly property color red: dark ? "#FF453A" : "#D70015"
}
