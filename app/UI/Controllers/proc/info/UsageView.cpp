/*
 * Keeps the latest window of samples and, on each repaint, turns it into one outline that is
 * stroked first and filled after. The outline starts and ends below the bottom edge, so its base
 * stays out of view.
 */
#include "UsageView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

UsageView::UsageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void UsageView::setDatas(std::vector<double> datas) {
    datas_ = std::move(datas);
    update();
}

void UsageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width(), h = height();
    constexpr double lineWidth = 1.0;
    // The graph's y axis grows upwards from the bottom edge.
    auto at = [h](double x, double y) { return QPointF(x, h - y); };
    QPainterPath path;
    path.moveTo(at(-1 * lineWidth, -1));
    const size_t n = datas_.size();
    // Needs two samples, since n - 1 divides; the last lands at w + 2, past the right edge: 60
    // samples at width 116 step by 2.
    if (n >= 2) {
        const double step = (2 * lineWidth + w) / double(n - 1);
        if (step > 0)
            for (size_t i = 0; i < n; ++i) {
                // A sample that is no number draws as "no sample".
                const double value = std::isfinite(datas_[i]) ? std::min(datas_[i], 1.0) : -1.0;
                // With h = 41, a value of 1 reaches 40.5, half a line below the top.
                path.lineTo(at(double(i) * step, value * (h - lineWidth) + lineWidth * 0.5));
            }
    }
    path.lineTo(at(w, -1));
    path.lineTo(at(0, -1));
    painter.setPen(QPen(strokeColor.value_or(QColor(Qt::red)), lineWidth));
    painter.drawPath(path);
    painter.fillPath(path, fillColor.value_or(QColor(Qt::blue)));
}
