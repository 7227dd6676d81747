#pragma once

// Lays a view tree out without drawing it. Positioners and layouts place
// their children when the window polishes them before a frame; a window that
// wants to know its content's size before it is shown (or a snapshot before
// it grabs) polishes the whole tree itself, repeatedly, since one layout can
// change a size another one reads.

class QQuickItem;

namespace tallowick {

class ViewLayout {
public:
    // Polishes every item below and including `root`, children first, until
    // the root's implicit size stops changing (a few rounds at most).
    static void settle(QQuickItem* root);
};

} // namespace tallowick
