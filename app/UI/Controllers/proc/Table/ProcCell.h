#pragma once

#include "ProcNode.h"
#include "TextCellDelegate.h"

#include <QColor>
#include <QString>

#include <optional>

// The cells of the process outline's columns other than "name": one line of text worked out from the row
// (byte sizes, 是/否, or the column's value), grey for a stopped process, with the search hits marked only
// in the column being searched. Painted by a delegate per column, so thousands of rows stay fast; every
// row is worked out anew, nothing of an earlier row is kept.
class ProcCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit ProcCell(QObject* parent = nullptr);

    // The column identifier ("pid", "mem_resident", ...); a cell without one paints no row text.
    QString identifier;

    // What a cell of a column shows for a row.
    struct Shown {
        QString text;
        std::optional<QColor> textColor; // none: the table's own text colour
        QString searchString;            // the word marked in the text, empty for none
    };
    static Shown refresh(const ProcNode& node, const QString& identifier);

    // The grey of a stopped process (state 4) in every column; none otherwise.
    static std::optional<QColor> textColorOf(const ProcNode& node);
    // The search word when the row's search is on this column, else the empty text.
    static QString searchStringOf(const ProcNode& node, const QString& identifier);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
