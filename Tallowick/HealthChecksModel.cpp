/*
 * Exposes the daemon's DoctorCheck list to QML as a flat list with name, ok and detail roles.
 * setRows swaps the whole vector inside RowListModel's reset, so views reload every row and count
 * is announced only when the size changed.
 */
#include "TallowickKit/IPC/DaemonMessages.hpp"

#include "Tallowick/HealthChecksModel.hpp"

namespace tallowick {

HealthChecksModel::HealthChecksModel(QObject* parent) : RowListModel(parent) {}

// Defined here, where the included kit header makes DoctorCheck complete, because the header only
// forward-declares it.
HealthChecksModel::~HealthChecksModel() = default;

int HealthChecksModel::count() const {
    return static_cast<int>(rows_.size());
}

void HealthChecksModel::setRows(std::vector<DoctorCheck> rows) {
    replaceRows([&] { rows_ = std::move(rows); });
}

QVariant HealthChecksModel::data(const QModelIndex& index, int role) const {
    // Invalid indexes, out-of-range rows and unknown roles all yield an empty QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const DoctorCheck& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case NameRole:
        return QString::fromStdString(row.name);
    case OkRole:
        return row.ok;
    case DetailRole:
        return QString::fromStdString(row.detail);
    default:
        return {};
    }
}

QHash<int, QByteArray> HealthChecksModel::roleNames() const {
    return {{NameRole, "name"}, {OkRole, "ok"}, {DetailRole, "detail"}};
}

} // namespace tallowick
