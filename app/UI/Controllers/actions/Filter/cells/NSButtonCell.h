#pragma once

#include <QColor>
#include <QRect>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

// A button's title as it is drawn: the text and, when set, its foreground colour (else the button text colour
// of the view's palette).
struct ButtonTitle {
    QString string;
    std::optional<QColor> foreground;
};

// What draws a CellButton's title. The plain cell draws the title centred in the frame.
class NSButtonCell {
  public:
    // What lights up while the button is held (the values of the original platform: 1 push in cell).
    enum HighlightMask : int { NoCellMask = 0, PushInCellMask = 1, ContentsCellMask = 2, ChangeGrayCellMask = 4 };

    virtual ~NSButtonCell() = default;

    int highlightsBy = PushInCellMask;
    // Whether the cell draws its held look (the button is pressed).
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { highlighted_ = highlighted; }

    // Draws the title in the frame of the view and returns the rectangle the text took.
    virtual QRect drawTitle(const ButtonTitle& title, const QRect& frame, QPainter* painter, QWidget* view);

  private:
    bool highlighted_ = false;
};
