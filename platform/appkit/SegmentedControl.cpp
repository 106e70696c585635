/*
 * Draws a row of titled segments and turns mouse clicks into a selection. Painting and hit-testing
 * both take their geometry from segmentRect(), which adds up the title widths, so what is drawn
 * and what is clicked agree. A press only marks a segment in pressed_; the release on the same
 * segment selects it and sends the signal.
 */
#include "SegmentedControl.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
constexpr int kPadding = 14; // space left and right of a title
constexpr int kHeight = 22;
constexpr qreal kRadius = 5;
} // namespace

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
}

void SegmentedControl::setSegmentCount(int count) {
    count = std::max(0, count);
    while (labels_.size() > count)
        labels_.removeLast();
    while (labels_.size() < count)
        labels_.append(QString());
    // The selection is dropped when its segment is gone: with segment 2 selected, a count of 2
    // leaves none selected.
    if (selected_ >= count)
        selected_ = -1;
    updateGeometry();
    update();
}

QString SegmentedControl::labelForSegment(int segment) const {
    return segment >= 0 && segment < labels_.size() ? labels_[segment] : QString();
}

void SegmentedControl::setLabel(const QString& label, int segment) {
    if (segment < 0 || segment >= labels_.size())
        return;
    labels_[segment] = label;
    // The title decides the segment's width, so the layout must ask for the size hint again.
    updateGeometry();
    update();
}

void SegmentedControl::setSelectedSegment(int segment) {
    selected_ = segment >= 0 && segment < labels_.size() ? segment : -1;
    update();
}

int SegmentedControl::segmentWidth(int segment) const {
    return fontMetrics().horizontalAdvance(labelForSegment(segment)) + 2 * kPadding;
}

QRect SegmentedControl::segmentRect(int segment) const {
    int x = 0;
    // Each segment starts where the widths before it end: titles 30 and 40 pixels wide give
    // segments of 58 and 68, the second one starting at 58.
    for (int i = 0; i < segment && i < labels_.size(); ++i)
        x += segmentWidth(i);
    return segment >= 0 && segment < labels_.size() ? QRect(x, 0, segmentWidth(segment), height()) : QRect();
}

int SegmentedControl::segmentAt(const QPoint& point) const {
    for (int i = 0; i < labels_.size(); ++i)
        if (segmentRect(i).contains(point))
            return i;
    return -1;
}

QSize SegmentedControl::sizeHint() const {
    int width = 0;
    for (int i = 0; i < labels_.size(); ++i)
        width += segmentWidth(i);
    // The height grows with the font: a font 14 pixels high stays at 22, one of 20 gives 26.
    return QSize(std::max(width, 1) + 1, std::max(kHeight, fontMetrics().height() + 6));
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    // Another button, or a point outside the segments, stores -1, so the release that follows
    // selects nothing.
    pressed_ = event->button() == Qt::LeftButton ? segmentAt(event->position().toPoint()) : -1;
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    const int released = segmentAt(event->position().toPoint());
    // The mark is taken and cleared before any return, so the pressed tint goes away also when the
    // mouse is released elsewhere.
    const int pressed = pressed_;
    pressed_ = -1;
    update();
    if (event->button() != Qt::LeftButton || pressed < 0 || released != pressed)
        return;
    // A click on the segment already selected gets here too and sends the signal again.
    setSelectedSegment(released);
    emit action(selected_);
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The half-pixel inset puts the middle of the one-pixel outline on pixel centres, which keeps
    // its straight sides sharp and inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, kRadius, kRadius);
    p.fillPath(outline, pal.color(QPalette::Button));
    for (int i = 0; i < labels_.size(); ++i) {
        const QRect r = segmentRect(i);
        const bool on = i == selected_;
        if (on || i == pressed_) {
            p.save();
            // Clipping keeps the square fill of the end segments inside the rounded corners.
            p.setClipPath(outline);
            QColor fill = pal.color(QPalette::Highlight);
            if (!on)
                fill.setAlpha(60);
            p.fillRect(r, fill);
            p.restore();
        }
        // A separator is left out on both sides of the selected segment: with segment 1 of 3
        // selected, none is drawn.
        if (i > 0 && i != selected_ && i - 1 != selected_) {
            p.setPen(QPen(pal.color(QPalette::Mid), 1));
            p.drawLine(QPointF(r.left() + 0.5, 4), QPointF(r.left() + 0.5, height() - 4));
        }
        p.setPen(on ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::ButtonText));
        p.drawText(r, Qt::AlignCenter, labels_[i]);
    }
    // The outline comes last so that the segment fills do not cover it.
    p.setPen(QPen(pal.color(QPalette::Mid), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}
