/*
 * Serves the status window's workflow table to QML: setRows swaps in the whole vector through
 * replaceRows, count reports its size, and data turns one WorkflowStatusInfo's fields into text
 * under the role names that roleNames gives the view.
 */
#include "TallowickKit/Workflow/StatusReport.hpp"

#include "Tallowick/WorkflowRowsModel.hpp"

namespace tallowick {

WorkflowRowsModel::WorkflowRowsModel(QObject* parent) : RowListModel(parent) {}

WorkflowRowsModel::~WorkflowRowsModel() = default;

int WorkflowRowsModel::count() const {
    return static_cast<int>(rows_.size());
}

void WorkflowRowsModel::setRows(std::vector<WorkflowStatusInfo> rows) {
    // replaceRows gets the change as a callback rather than the rows, so the vector is swapped at
    // the moment RowListModel runs it; taking rows by value lets a caller move a vector in without
    // a copy.
    replaceRows([&] { rows_ = std::move(rows); });
}

QVariant WorkflowRowsModel::data(const QModelIndex& index, int role) const {
    // An index outside 0 to count() - 1, such as row 3 of three rows, gives an empty QVariant
    // instead of reading past rows_.
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const WorkflowStatusInfo& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case WorkflowIDRole:
        return QString::fromStdString(row.workflowID);
    case StatusRole:
        return QString::fromStdString(row.extensionAttribute);
    // Decimal digits without grouping, whatever the locale.
    case RunsRole:
        return QString::number(row.state.runs);
    case StageRole:
        // A stage of 0 shows as "0", with no offset added.
        return QString::number(row.currentStage);
    default:
        return {};
    }
}

QHash<int, QByteArray> WorkflowRowsModel::roleNames() const {
    return {{WorkflowIDRole, "workflowID"}, {StatusRole, "status"}, {RunsRole, "runs"}, {StageRole, "stage"}};
}

} // namespace tallowick
