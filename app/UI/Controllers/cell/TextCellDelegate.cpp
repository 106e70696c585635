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
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const QRectF textRect = QRectF(option.rect).adjusted(edge.left, 0, -edge.right, 0);
    const bool selected = option.state & QStyle::State_Selected;
    const QColor color = textColor.value_or(
        option.palette.color(option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
                             selected ? QPalette::HighlightedText : QPalette::Text));
    attributed(text, search).draw(painter, textRect, option.font, color, lineBreakMode);
}

QSize TextCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    const int width = metrics.horizontalAdvance(textOf(index)) + static_cast<int>(edge.left + edge.right) + 2;
    return QSize(width, QXOutlineView::rowHeightFor(option.widget, metrics.height() + 4));
}
