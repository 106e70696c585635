#include "ProcIconCell.h"

#include "AppCache.h"
#include "ProcCell.h"
#include "ProcTreeController.h"
#include "TableCellInsets.h"

ProcIconCell::ProcIconCell(QObject* parent) : IconCellDelegate(parent) {
    // The icon at the cell's edge on the current system generation (tableCellInsets.left - 7), the name right
    // after it, cut at the tail at the cell's right edge.
    edge.left = tableCellInsets.left - 7.0;
    edge.right = 0;
}

ProcIconCell::Shown ProcIconCell::refresh(const ProcNode& node, const QString& identifier, bool withIcon) {
    Shown shown;
    if (node.path() && !node.path()->empty()) {
        auto app = AppCache::shared().app(QString::fromStdString(*node.path()));
        shown.displayName = app->name();
        if (withIcon)
            shown.image = app->icon();
    } else if (node.showName()) {
        // No program file (a kernel thread): the process's own name, without an icon.
        shown.displayName = QString::fromStdString(*node.showName());
    }
    shown.textColor = ProcCell::textColorOf(node);
    shown.searchString = ProcCell::searchStringOf(node, identifier);
    return shown;
}

void ProcIconCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const ProcNode* node = ProcTreeController::nodeOf(index);
    if (!node || identifier.isEmpty()) {
        paintCell(painter, option, index, QIcon(), QString(), QString(), std::nullopt);
        return;
    }
    const Shown shown = refresh(*node, identifier, true);
    paintCell(painter, option, index, shown.image, shown.displayName, shown.searchString, shown.textColor);
}
