#pragma once

// Lays a view tree out without drawing it. Positioners and layouts place
// their children when the window polishes them before a frame; a window that
// wants to know its content's size before it is shown (or a snapshot before
// it grabs) polishes the whole tree itself, repeatedly, since one layout can
// change a size another one reads.

#include <QSize>

class QQuickItem;

namespace tallowick {

class ViewLayout {
public:
    // Polishes every item below and including `root`, children first, until
    // the root's implicit size stops changing (a few rounds at most).
    static void settle(QQuickItem* root);

    // The item's implicit size rounded up to whole pixels, at least 1 by 1:
    // the size of a window that shows it.
    static QSize implicitSize(const QQuickItem& item);
};

} // namespace tallowick
