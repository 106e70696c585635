#pragma once

#include "QXTableheaderView.h"

#include <vector>

// A header that draws, over the plain header, a blue-grey line along its top and bottom, a thin
// separator and a white 12-point title for each column but the first, and a line at the right edge of
// the last column (storyboards name it).
class TableHeaderView : public QXTableheaderView {
    Q_OBJECT
  public:
    explicit TableHeaderView(QWidget* parent = nullptr);

    // One stroke of the last paint: the path's segments so far, with the colour and width in force.
    struct Stroke {
        int segments = 0;
        QColor color;
        double width = 0;
    };
    // Strokes and titles of the last paint, for tests.
    const std::vector<Stroke>& lastStrokes() const { return strokes_; }
    const std::vector<std::pair<QString, QPointF>>& lastTitles() const { return titles_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The header draws the titles of every column but the first itself, in white: the sections leave them
    // out, so that no second title shows through.
    bool paintsTitle(int logicalIndex) const override { return logicalIndex < 1; }

  private:
    mutable std::vector<Stroke> strokes_;
    mutable std::vector<std::pair<QString, QPointF>> titles_;
};
