import QtQuick
import QtQuick.Shapes

// Rounds the corners of what lies beneath by painting the four corner pieces
// outside a rounded rectangle in the surrounding colour. The software scene
// graph has no antialiased clipping to a rounded shape; this draws the same.
Shape {
    id: root
    property real radius: 10
    property color color: "white"

    readonly property real r: Math.min(radius, width / 2, height / 2)

    antialiasing: true

    ShapePath {
        strokeWidth: -1
        fillColor: root.color
        startX: 0; startY: 0
        PathLine { x: root.r; y: 0 }
        PathArc { x: 0; y: root.r; radiusX: root.r; radiusY: root.r; direction: PathArc.Counterclockwise }
        PathLine { x: 0; y: 0 }
    }
    ShapePath {
        strokeWidth: -1
        fillColor: root.color
        startX: root.width; startY: 0
        PathLine { x: root.width; y: root.r }
        PathArc { x: root.width - root.r; y: 0; radiusX: root.r; radiusY: root.r; direction: PathArc.Counterclockwise }
        PathLine { x: root.width; y: 0 }
    }
    ShapePath {
        strokeWidth: -1
        fillColor: root.color
        startX: root.width; startY: root.height
        PathLine { x: root.width - root.r; y: root.height }
        PathArc { x: root.width; y: root.height - root.r; radiusX: root.r; radiusY: root.r; direction: PathArc.Counterclockwise }
        PathLine { x: root.width; y: root.height }
    }
    ShapePath {
        strokeWidth: -1
        fillColor: root.color
        startX: 0; startY: root.height
        PathLine { x: 0; y: root.height - root.r }
        PathArc { x: root.r; y: root.height; radiusX: root.r; radiusY: root.r; direction: PathArc.Counterclockwise }
        PathLine { x: 0; y: root.height }
    }
}
