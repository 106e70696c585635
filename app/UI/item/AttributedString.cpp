#include "AttributedString.h"

#include "ReadableColor.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <utility>

void AttributedString::addBackground(qsizetype location, qsizetype length, const QColor& color) {
    const qsizetype begin = std::clamp<qsizetype>(location, 0, string_.size());
    const qsizetype end =
        std::clamp<qsizetype>(location + std::max<qsizetype>(length, 0), begin, string_.size());
    if (end > begin)
        backgrounds_.push_back(Background{begin, end - begin, color});
}

namespace {
// The visible text for the mode, with `map` giving, for each visible unit, the unit of the full string it
// shows (-1 for the ellipsis).
QString visibleText(const QString& full, const QFontMetricsF& metrics, double width, LineBreakMode mode,
                    std::vector<qsizetype>& map) {
    map.clear();
    Qt::TextElideMode elide = Qt::ElideNone;
    switch (mode) {
    case LineBreakMode::byTruncatingHead:
        elide = Qt::ElideLeft;
        break;
    case LineBreakMode::byTruncatingMiddle:
        elide = Qt::ElideMiddle;
        break;
    case LineBreakMode::byTruncatingTail:
        elide = Qt::ElideRight;
        break;
    default:
        break;
    }
    const QString shown = elide == Qt::ElideNone ? full : metrics.elidedText(full, elide, width);
    map.reserve(static_cast<size_t>(shown.size()));
    if (shown == full) {
        for (qsizetype i = 0; i < full.size(); ++i)
            map.push_back(i);
        return shown;
    }
    // The shown text is a head of the full text, the ellipsis, and a tail of it.
    const qsizetype room = std::min(shown.size(), full.size());
    qsizetype head = 0;
    if (elide != Qt::ElideLeft)
        while (head < room && shown.at(head) == full.at(head))
            ++head;
    qsizetype tail = 0;
    if (elide != Qt::ElideRight)
        while (tail < room - head && shown.at(shown.size() - 1 - tail) == full.at(full.size() - 1 - tail))
            ++tail;
    for (qsizetype i = 0; i < head; ++i)
        map.push_back(i);
    for (qsizetype i = head; i < shown.size() - tail; ++i)
        map.push_back(-1);
    for (qsizetype i = full.size() - tail; i < full.size(); ++i)
        map.push_back(i);
    return shown;
}
} // namespace

void AttributedString::draw(QPainter* painter, const QRectF& rect, const QFont& font, const QColor& textColor,
                            LineBreakMode mode) const {
    if (string_.isEmpty() || rect.width() <= 0)
        return;
    const LineBreakMode effective = lineBreakMode_ ? *lineBreakMode_ : mode;
    const QFontMetricsF metrics(font);
    std::vector<qsizetype> map;
    const QString shown = visibleText(string_, metrics, rect.width(), effective, map);
    const double baselineTop = rect.top() + (rect.height() - metrics.height()) / 2.0;

    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    painter->setFont(font);
    // The stretches painted with a background, each with the colour its characters are drawn in.
    std::vector<std::pair<QRectF, QColor>> marked;
    if (!backgrounds_.empty()) {
        // Paint each visible unit's background run as one box per contiguous stretch.
        std::vector<const QColor*> colorOf(static_cast<size_t>(string_.size()), nullptr);
        for (const Background& run : backgrounds_)
            for (qsizetype i = run.location; i < run.location + run.length; ++i)
                colorOf[static_cast<size_t>(i)] = &run.color;
        qsizetype i = 0;
        const qsizetype n = shown.size();
        while (i < n) {
            const QColor* color = map[static_cast<size_t>(i)] >= 0
                                      ? colorOf[static_cast<size_t>(map[static_cast<size_t>(i)])]
                                      : nullptr;
            qsizetype j = i + 1;
            while (j < n) {
                const QColor* next = map[static_cast<size_t>(j)] >= 0
                                         ? colorOf[static_cast<size_t>(map[static_cast<size_t>(j)])]
                                         : nullptr;
                if (next != color)
                    break;
                ++j;
            }
            if (color) {
                const double x0 = metrics.horizontalAdvance(shown.left(i));
                const double x1 = metrics.horizontalAdvance(shown.left(j));
                const QRectF box(rect.left() + x0, baselineTop, x1 - x0, metrics.height());
                painter->fillRect(box, *color);
                // The text colour of the view may not stand out on the mark (light text of the dark
                // appearance on a light mark): the marked characters take a colour that does.
                marked.emplace_back(box, ReadableColor::on(*color, textColor));
            }
            i = j;
        }
    }
    const QPointF origin(rect.left(), baselineTop + metrics.ascent());
    if (marked.empty()) {
        painter->setPen(textColor);
        painter->drawText(origin, shown);
        painter->restore();
        return;
    }
    // Each glyph is drawn once, in the colour of the stretch it lies in.
    QRegion plain(rect.toAlignedRect());
    for (const auto& [box, color] : marked)
        plain -= QRegion(box.toAlignedRect());
    painter->save();
    painter->setClipRegion(plain, Qt::IntersectClip);
    painter->setPen(textColor);
    painter->drawText(origin, shown);
    painter->restore();
    for (const auto& [box, color] : marked) {
        painter->save();
        painter->setClipRect(QRectF(box.toAlignedRect()), Qt::IntersectClip);
        painter->setPen(color);
        painter->drawText(origin, shown);
        painter->restore();
    }
    painter->restore();
}
