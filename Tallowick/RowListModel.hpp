#pragma once

// What the app's list models share: rows that a reply replaces whole, and a
// count that views bind to (to show a placeholder instead of an empty list).

#include <QAbstractListModel>

namespace tallowick {

class RowListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;
    int rowCount(const QModelIndex& parent = {}) const override;

signals:
    void countChanged();

protected:
    // Replaces every row by calling `replace`, telling the views and, when
    // it changed, the count.
    template <class Replace>
    void replaceRows(Replace replace) {
        const int before = count();
        beginResetModel();
        replace();
        endResetModel();
        if (count() != before)
            emit countChanged();
    }
};

} // namespace tallowick
