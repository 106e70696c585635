#pragma once

#include "TextCellDelegate.h"

// The cell of the device tree's one column: the node's name, one line cut at the tail. Painted by a delegate,
// so that a large registry stays fast.
class IORegCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit IORegCell(QObject* parent = nullptr);

    // The reuse identifier of the outline's cell.
    static inline const QString identifier = QStringLiteral("node");
};
