/*
 * Presents the controller's `tableDatas` to the table view without a copy of its own. A
 * replacement of those rows must therefore stand between `beginReset` and `endReset`, or the view
 * would work with an outdated row count. A column's name picks the value in `data`: the name
 * column is put together from the row and AppCache, and the other text columns use their name as
 * the row's key.
 */
#include "LaunchdTableModel.h"

#include "AppCache.h"

LaunchdTableModel::LaunchdTableModel(QXKLCTableController* controller)
    : QAbstractTableModel(controller), controller_(controller) {}

void LaunchdTableModel::setColumns(std::vector<TableColumnPtr> columns) {
    beginResetModel();
    columns_ = std::move(columns);
    endResetModel();
}

void LaunchdTableModel::reloadRow(int row) {
    // The check for no columns matters because the last column would otherwise be -1, which makes
    // no valid index.
    if (row < 0 || row >= rowCount() || columns_.empty())
        return;
    emit dataChanged(index(row, 0), index(row, int(columns_.size()) - 1));
}

// A valid parent has no rows, because the table is flat.
int LaunchdTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(controller_->tableDatas.size());
}

int LaunchdTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

// JSON numbers arrive as doubles, so one without a fraction is printed as an integer: 3.0 gives
// "3", while 2.5 takes the general path and stays "2.5".
QString LaunchdTableModel::textOf(const QVariant& value) {
    if (!value.isValid())
        return QString();
    if (value.typeId() == QMetaType::Double && value.toDouble() == double(qint64(value.toDouble())))
        return QString::number(qint64(value.toDouble()));
    return value.toString();
}

QVariant LaunchdTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return QVariant();
    const LaunchdRow& row = controller_->tableDatas[size_t(index.row())];
    const QString id = QString::fromStdString(columns_[size_t(index.column())]->name);
    if (id == QLatin1String("name")) {
        const QVariant path = row.value(QStringLiteral("路径"));
        // Without a path as text the name column stays empty, even when the row has a name.
        if (path.typeId() != QMetaType::QString)
            return QVariant();
        if (role == Qt::DisplayRole) {
            // The item's name (a login item's is its entry's); the program's when the row has none.
            const QVariant name = row.value(QStringLiteral("启动项"));
            if (name.typeId() == QMetaType::QString && !name.toString().isEmpty())
                return name;
            return AppCache::shared().app(path.toString())->name();
        }
        if (role == Qt::DecorationRole)
            return AppCache::shared().app(path.toString())->icon();
        return QVariant();
    }
    // The two widget columns give no text, which would otherwise be drawn beneath the widgets.
    if (id == QLatin1String("disable") || id == QLatin1String("delete") || role != Qt::DisplayRole)
        return QVariant();
    return textOf(row.value(id));
}

QVariant LaunchdTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return QVariant();
    return QString::fromStdString(columns_[size_t(section)]->title);
}
