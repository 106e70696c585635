/*
 * Draws text rows with search hits directly from the model, with TextCell supplying the marking.
 * paint() passes the row's text and the delegate's search word to paintCell(), which subclasses
 * can also call with a text, word or colour of their own. Painting, measuring and
 * attributedTextOf() all take the text from textOf(), so they agree on what a row says.
 */
#include "TextCellDelegate.h"

#include "QXOutlineView.h"
#include "TextCell.h"

#include <QApplication>
#include <QPainter>

TextCellDelegate::TextCellDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QString TextCellDelegate::textOf(const QModelIndex& index) const {
    if (textForIndex)
        return textForIndex(index);
    return index.data(Qt::DisplayRole).toString();
}

AttributedString TextCellDelegate::attributedTextOf(const QModelIndex& index) const {
    return attributed(textOf(index), searchString);
}

// An empty word or text skips the search and gives a plain string; the line-break mode is then
// supplied by the draw() call in paintCell().
AttributedString TextCellDelegate::attributed(const QString& text, const QString& search) const {
    if (search.isEmpty() || text.isEmpty())
        return AttributedString(text);
    return TextCell::highlighted(text, search, lineBreakMode);
}

void TextCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    paintCell(painter, option, index, textOf(index), searchString, std::nullopt);
}

void TextCellDelegate::paintCell(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index, const QString& text, const QString& search,
                                 const std::optional<QColor>& textColor) const {
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    // The style should paint only the panel, as the text is drawn separately below.
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    // The insets are applied without rounding: a cell 100 wide with insets 4 and 6 leaves the text
    // the span from 4 to 94.
    const QRectF textRect = QRectF(option.rect).adjusted(edge.left, 0, -edge.right, 0);
    // A selected row's text is drawn in the selected-text colour, whatever colour the cell gives it: a
    // colour chosen for the plain background may not read on the selection's.
    const bool selected = option.state & QStyle::State_Selected;
    // A disabled row takes its colours from the palette's disabled group, whether it is selected
    // or not.
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor color = selected ? option.palette.color(group, QPalette::HighlightedText)
                                  : textColor.value_or(option.palette.color(group, QPalette::Text));
    attributed(text, search).draw(painter, textRect, option.font, color, lineBreakMode);
}

QSize TextCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    // The full text is measured, before any cut: 50 wide with insets 4 and 6 gives 62.
    const int width = metrics.horizontalAdvance(textOf(index)) + static_cast<int>(edge.left + edge.right) + 2;
    return QSize(width, QXOutlineView::rowHeightFor(option.widget, metrics.height() + 4));
}
