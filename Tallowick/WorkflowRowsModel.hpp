#pragma once

// The rows of the status window's workflow table, one per WorkflowStatusInfo
// in the daemon's order, identified by the workflow's identifier.

#include "Tallowick/RowListModel.hpp"

#include <vector>

namespace tallowick {

// Kit headers stay out of the meta-object compiler's way.
struct WorkflowStatusInfo;

class WorkflowRowsModel : public RowListModel {
    Q_OBJECT
public:
    enum Role {
        WorkflowIDRole = Qt::UserRole + 1,  // "workflowID"
        StatusRole,                         // "status": the extension-attribute text
        RunsRole,                           // "runs": the run count as decimal text
        StageRole,                          // "stage": the zero-based stage as decimal text
    };

    explicit WorkflowRowsModel(QObject* parent = nullptr);
    ~WorkflowRowsModel() override;

    // Replaces every row.
    void setRows(std::vector<WorkflowStatusInfo> rows);
    const std::vector<WorkflowStatusInfo>& rows() const { return rows_; }
    int count() const override;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<WorkflowStatusInfo> rows_;
};

} // namespace tallowick
