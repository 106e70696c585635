#pragma once

#include <QColor>
#include <QRect>

class QPainter;

// A table row background drawn 20 points in from each side (storyboards name it).
class QXTableRowView {
  public:
    virtual ~QXTableRowView() = default;

    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color) { backgroundColor_ = color; }
    QColor selectionColor() const { return selectionColor_; }
    void setSelectionColor(const QColor& color) { selectionColor_ = color; }

    // The rectangle with x + 20 and width - 40; y and height unchanged.
    static QRect insetRect(const QRect& rect);
    // The plain background drawing (the row's colour, the selection colour when selected), given the
    // inset rectangle.
    void drawBackgroundInRect(QPainter* painter, const QRect& rect) const;

  protected:
    virtual void drawPlainBackgroundInRect(QPainter* painter, const QRect& rect) const;

  private:
    bool selected_ = false;
    QColor backgroundColor_;
    QColor selectionColor_ = QColor(0, 99, 225);
};
