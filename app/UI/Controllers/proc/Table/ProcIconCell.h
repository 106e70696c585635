#pragma once

#include "IconCellDelegate.h"
#include "ProcNode.h"

#include <QColor>
#include <QIcon>
#include <QString>

#include <optional>

// The cell of the process outline's "name" column: the icon and the name of the process's program (of its
// application bundle when it lies in one) from the application cache, grey for a stopped process, with the
// search hits marked while the name column is searched. A process without a path (a kernel thread) shows its
// own name without an icon. Painted by a delegate.
class ProcIconCell : public IconCellDelegate {
    Q_OBJECT
  public:
    explicit ProcIconCell(QObject* parent = nullptr);

    QString identifier;

    struct Shown {
        QIcon image;
        QString displayName;
        std::optional<QColor> textColor;
        QString searchString;
    };
    // What the cell shows for a row. The icon is looked up only when `withIcon` (on the main thread).
    static Shown refresh(const ProcNode& node, const QString& identifier, bool withIcon = false);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
