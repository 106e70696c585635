/*
 * Lays out and paints the strip: the knob is drawn in paintEvent(), while the two words are child
 * labels placed by layout(). Nothing here depends on the switch's state; KEPSwitch slides the
 * whole strip, and its bounds hide the rest.
 */
#include "KEPSwitchThumbView.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>

namespace {
void setUpLabel(QLabel* label, const QString& text, const QColor& color) {
    QPalette palette = label->palette();
    // The label is disabled below, so the colour is set for all three groups; otherwise the
    // style's disabled colour would show.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, color);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    label->setFrameShape(QFrame::NoFrame);
    label->setAutoFillBackground(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setText(text);
    label->adjustSize();
    label->setEnabled(false);
}

void centre(QLabel* label, qreal x, qreal y) {
    const QSize size = label->size();
    label->move(qRound(x - size.width() / 2.0), qRound(y - size.height() / 2.0));
}
} // namespace

KEPSwitchThumbView::KEPSwitchThumbView(QWidget* parent) : QWidget(parent) {
    leftText = new QLabel(this);
    rightText = new QLabel(this);
    cV = new QWidget(this);
    setUpLabel(leftText, QStringLiteral("开"), Qt::white);
    setUpLabel(rightText, QStringLiteral("关"), Qt::gray);
}

bool KEPSwitchThumbView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
        event->type() == QEvent::LayoutRequest)
        layout();
    return handled;
}

void KEPSwitchThumbView::layout() {
    const qreal w = width();
    const qreal h = height();
    // The sizes are refreshed first because centre() works from the label's current size.
    leftText->adjustSize();
    rightText->adjustSize();
    // In a strip of 60 by 20, k is 3, so the words are centred at 13.5 and 46.5, each 16.5 from
    // the knob's centre.
    const qreal k = h / 2 - 7;
    const qreal left = (w / 2 - k) / 2;
    centre(leftText, left, h / 2);
    centre(rightText, left + w / 2 + k, h / 2);
    cV->setGeometry(rect());
}

void KEPSwitchThumbView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centrePoint(width() / 2.0, height() / 2.0);
    // One pixel less than half the height keeps the outline within the strip.
    const qreal radius = height() / 2.0 - 1;
    painter.setPen(QPen(lineColor, lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centrePoint, radius, radius);
    // The white disc goes over the outline and covers its inner half, leaving a hairline around
    // the knob.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(centrePoint, radius, radius);
}
