#include "Tallowick/RowListModel.hpp"

namespace tallowick {

int RowListModel::rowCount(const QModelIndex& parent) const {
    // A list: no row has children.
    return parent.isValid() ? 0 : count();
}

} // namespace tallowick
