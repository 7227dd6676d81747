#pragma once

// The rows of the status window's Health box, one per DoctorCheck in the
// daemon's order, identified by the check's name.

#include "Tallowick/RowListModel.hpp"

#include <vector>

namespace tallowick {

// Kit headers stay out of the meta-object compiler's way.
struct DoctorCheck;

class HealthChecksModel : public RowListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole + 1,  // "name"
        OkRole,                       // "ok"
        DetailRole,                   // "detail"
    };

    explicit HealthChecksModel(QObject* parent = nullptr);
    ~HealthChecksModel() override;

    // Replaces every row.
    void setRows(std::vector<DoctorCheck> rows);
    const std::vector<DoctorCheck>& rows() const { return rows_; }
    int count() const override;

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<DoctorCheck> rows_;
};

} // namespace tallowick
