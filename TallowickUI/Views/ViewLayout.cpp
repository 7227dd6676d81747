/*
 * Lays a QQuickItem tree out by polishing it by hand until its implicit size settles, then rounds
 * that size up to whole pixels for a window.
 */
#include "TallowickUI/Views/ViewLayout.hpp"

#include <QQuickItem>
#include <QSizeF>

#include <algorithm>
#include <cmath>

namespace tallowick {
namespace {

void polishTree(QQuickItem* item) {
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children)
        polishTree(child);
    item->ensurePolished();
}

} // namespace

void ViewLayout::settle(QQuickItem* root) {
    if (!root)
        return;
    QSizeF previous(-1, -1);
    // At most twelve rounds; previous starts at -1 by -1, so the first round is never taken as
    // settled.
    for (int round = 0; round < 12; ++round) {
        polishTree(root);
        const QSizeF now(root->implicitWidth(), root->implicitHeight());
        if (now == previous)
            return;
        previous = now;
    }
}

QSize ViewLayout::implicitSize(const QQuickItem& item) {
    // For example, an implicit size of 120.2 by 0 becomes 121 by 1.
    return QSize(std::max(1, static_cast<int>(std::ceil(item.implicitWidth()))),
                 std::max(1, static_cast<int>(std::ceil(item.implicitHeight()))));
}

} // namespace tallowick
