/*
 * Paints lines and white titles on top of what the base header has painted. One path gathers all
 * segments and is stroked after each addition, while strokes_ and titles_ record the results of
 * the latest paint. The base class still draws the title of column 0, because paintsTitle()
 * declines the others.
 */
#include "TableHeaderView.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

TableHeaderView::TableHeaderView(QWidget* parent) : QXTableheaderView(Qt::Horizontal, parent) {}

void TableHeaderView::paintEvent(QPaintEvent* event) {
    QXTableheaderView::paintEvent(event);
    // Emptied on every paint, so the records never mix two passes.
    strokes_.clear();
    titles_.clear();

    const QRectF dirty = event->rect();
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing, true);
    // One path for every line: it is never cleared, so each stroke draws all segments added so far.
    QPainterPath path;
    // Three columns give two edge lines, two separators and one closing line, so the recorded
    // counts run from 1 to 5.
    int segments = 0;
    auto stroke = [&](const QColor& color, double width) {
        QPen pen(color);
        pen.setWidthF(width);
        painter.strokePath(path, pen);
        strokes_.push_back(Stroke{segments, color, width});
    };
    auto addSegment = [&](QPointF from, QPointF to) {
        path.moveTo(from);
        path.lineTo(to);
        ++segments;
    };

    const QColor blueGrey = QColor::fromRgbF(84 / 255.0f, 111 / 255.0f, 122 / 255.0f, 1.0f);
    addSegment(QPointF(dirty.left(), dirty.top()), QPointF(dirty.right() + 1, dirty.top()));
    stroke(blueGrey, 1.0);
    addSegment(QPointF(dirty.left(), dirty.bottom() + 1), QPointF(dirty.right() + 1, dirty.bottom() + 1));
    stroke(blueGrey, 1.0);

    const QColor separator = QColor::fromRgbF(0, 0, 0, 0.5f);
    auto headerRect = [this](int column) {
        // Viewport positions include the scroll offset, so the lines and titles move with the
        // sections.
        return QRectF(sectionViewportPosition(column), 0, sectionSize(column), height());
    };
    QFont titleFont = font();
    titleFont.setPointSizeF(12.0);
    for (int i = 1; i < count(); ++i) { // the count is read again before every test
        const QRectF r = headerRect(i);
        addSegment(r.topLeft(), r.bottomLeft());
        stroke(separator, 0.1);

        QString title;
        if (auto cell = headerCell(i))
            title = cell->stringValue();
        // The model's header text is the fallback when there is no cell or its title is empty.
        if (title.isEmpty() && model())
            title = model()->headerData(i, orientation(), Qt::DisplayRole).toString();
        const double h = QFontMetricsF(font()).height(); // measured with no attributes
        // Centred by the height of the header's own font: a 24-high header with a measured height
        // of 16 starts the text 4 below the top.
        const QPointF at(r.left() + 4.0, r.top() + (r.height() - h) * 0.5);
        painter.setFont(titleFont);
        painter.setPen(QColor::fromRgbF(1, 1, 1, 1));
        // Drawn at that point, not cut to the measured height: the 12-point title is taller than that.
        painter.drawText(QRectF(at, QSizeF(r.width() - 4.0, QFontMetricsF(titleFont).height())),
                         Qt::AlignLeft | Qt::AlignTop, title);
        titles_.emplace_back(title, at);
    }
    // Separators stand at left edges, so the last column's right edge needs its own; an empty
    // header has no last column.
    if (count() > 0) {
        const QRectF r = headerRect(count() - 1);
        addSegment(r.topRight(), r.bottomRight());
        stroke(separator, 0.1);
    }
}
