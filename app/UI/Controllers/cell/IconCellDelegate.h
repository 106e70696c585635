#pragma once

#include "NSEdgeInsets.h"

#include <QIcon>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

// Paints rows as IconCell shows them: a 16 x 16 icon edge.left in from the left, then the name cut at
// the tail with the search hits marked.
class IconCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit IconCellDelegate(QObject* parent = nullptr);

    NSEdgeInsets edge;
    QString searchString;
    // The icon and the name of a row; the model's decoration and display text when empty.
    std::function<QIcon(const QModelIndex&)> iconForIndex;
    std::function<QString(const QModelIndex&)> textForIndex;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  protected:
    // Paints the row's panel, the icon and the name with the hits of `search`, the name in `textColor` when
    // given (else the palette's text colour; in a selected row always the selected-text colour). What paint()
    // does with the row's icon and name and the delegate's word.
    void paintCell(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                   const QIcon& icon, const QString& text, const QString& search,
                   const std::optional<QColor>& textColor) const;
};
