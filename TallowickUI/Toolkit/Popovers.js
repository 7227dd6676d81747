.pragma library

// Where a popover opens: below its anchor (centred on it, or at its leading
// edge), kept inside a boundary item (the form or the card) 8 from its edges,
// and above the anchor when it does not fit below in the window.
function place(popup, anchor, boundary, gap, windowHeight, centred) {
    const width = popup.width
    const height = popup.implicitHeight
    let x = centred ? Math.round((anchor.width - width) / 2) : 0
    if (boundary) {
        const origin = boundary.mapToItem(anchor, 0, 0)
        x = Math.max(origin.x + 8, Math.min(x, origin.x + boundary.width - 8 - width))
    }
    let y = anchor.height + gap
    const bottom = anchor.mapToItem(null, 0, y).y + height
    const top = anchor.mapToItem(null, 0, -gap - height).y
    if (windowHeight > 0 && bottom > windowHeight - 8 && top >= 8)
        y = -gap - height
    popup.x = x
    popup.y = y
}
