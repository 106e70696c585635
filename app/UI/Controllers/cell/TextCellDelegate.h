#pragma once

#include "AttributedString.h"
#include "NSEdgeInsets.h"

#include <QStyledItemDelegate>

#include <functional>
#include <optional>

// Paints rows as TextCell shows them: the text of the index, cut at the tail, with every hit of the
// search word in "#ffa924", inset by `edge`. A delegate paints straight from the model, so a table of
// thousands of rows stays fast.
class TextCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit TextCellDelegate(QObject* parent = nullptr);

    NSEdgeInsets edge;
    QString searchString;
    LineBreakMode lineBreakMode = LineBreakMode::byTruncatingTail;
    // The text of a row; the model's display text when empty.
    std::function<QString(const QModelIndex&)> textForIndex;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    QString textOf(const QModelIndex& index) const;
    // The text and its hits as painted for a row.
    AttributedString attributedTextOf(const QModelIndex& index) const;

  protected:
    // A text with the hits of `search` marked.
    AttributedString attributed(const QString& text, const QString& search) const;
    // Paints the row's panel and the given text with the hits of `search`, in `textColor` when given (else
    // the palette's text colour; in a selected row always the selected-text colour). What paint() does with
    // the delegate's own text and search word.
    void paintCell(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                   const QString& text, const QString& search, const std::optional<QColor>& textColor) const;
};
