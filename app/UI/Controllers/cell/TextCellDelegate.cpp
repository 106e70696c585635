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
    const QString text = textOf(index);
    if (searchString.isEmpty() || text.isEmpty())
        return AttributedString(text);
    return TextCell::highlighted(text, searchString, lineBreakMode);
}

void TextCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const QRectF textRect = QRectF(option.rect).adjusted(edge.left, 0, -edge.right, 0);
    const bool selected = option.state & QStyle::State_Selected;
    const QColor color =
        option.palette.color(option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
                             selected ? QPalette::HighlightedText : QPalette::Text);
    attributedTextOf(index).draw(painter, textRect, option.font, color, lineBreakMode);
}

QSize TextCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    const int width = metrics.horizontalAdvance(textOf(index)) + static_cast<int>(edge.left + edge.right) + 2;
    return QSize(width, QXOutlineView::rowHeightFor(option.widget, metrics.height() + 4));
}
