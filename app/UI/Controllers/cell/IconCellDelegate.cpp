/*
 * Draws an icon and a name for a model row without creating a widget for it. paint() fetches both,
 * from the callbacks if set and otherwise from the model, and hands them to paintCell(), which
 * paints the panel first, then the icon, then the text with its search hits. sizeHint() measures
 * the name from the same source, so a callback that changes the text also changes the width asked
 * for.
 */
#include "IconCellDelegate.h"

#include "QXOutlineView.h"
#include "TextCell.h"

#include <QApplication>
#include <QPainter>

namespace {
constexpr int kIconSize = 16;
}

IconCellDelegate::IconCellDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void IconCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const QIcon icon = iconForIndex ? iconForIndex(index) : index.data(Qt::DecorationRole).value<QIcon>();
    const QString text = textForIndex ? textForIndex(index) : index.data(Qt::DisplayRole).toString();
    paintCell(painter, option, index, icon, text, searchString, std::nullopt);
}

void IconCellDelegate::paintCell(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index, const QIcon& icon, const QString& text,
                                 const QString& search, const std::optional<QColor>& textColor) const {
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    // Text and icon are cleared because both are drawn by hand below; the style is asked for the
    // row's panel only.
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    // The icon is centred vertically: in a row 24 high it starts 4 below the top.
    const QRect iconRect(option.rect.x() + static_cast<int>(edge.left),
                         option.rect.y() + (option.rect.height() - kIconSize) / 2, kIconSize, kIconSize);
    // A null icon leaves its 16 pixels blank, and the text still starts after them, so names stay
    // aligned across rows.
    if (!icon.isNull())
        icon.paint(painter, iconRect);

    // QRect::right() is the last pixel inside, hence the + 1 on both sides. In a cell 100 wide at
    // x = 0 with insets 4 and 6, the icon covers 4 to 19 and the text runs from 20 for 74, ending
    // at 94.
    const QRectF textRect(iconRect.right() + 1, option.rect.y(),
                          option.rect.right() + 1 - static_cast<int>(edge.right) - (iconRect.right() + 1),
                          option.rect.height());
    // A selected row's text is drawn in the selected-text colour, whatever colour the cell gives it: a
    // colour chosen for the plain background may not read on the selection's.
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    const QColor color = selected ? option.palette.color(group, QPalette::HighlightedText)
                                  : textColor.value_or(option.palette.color(group, QPalette::Text));
    const AttributedString shown = (search.isEmpty() || text.isEmpty())
                                       ? AttributedString(text)
                                       : TextCell::highlighted(text, search, LineBreakMode::byTruncatingTail);
    shown.draw(painter, textRect, option.font, color, LineBreakMode::byTruncatingTail);
}

QSize IconCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics metrics(option.font);
    const QString text = textForIndex ? textForIndex(index) : index.data(Qt::DisplayRole).toString();
    // Insets of 4 and 6 and a name 50 wide ask for 10 + 16 + 50 + 2 = 78.
    const int width =
        static_cast<int>(edge.left + edge.right) + kIconSize + metrics.horizontalAdvance(text) + 2;
    return QSize(width, QXOutlineView::rowHeightFor(option.widget, metrics.height() + 4));
}
