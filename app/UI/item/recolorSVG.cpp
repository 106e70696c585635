/*
 * Rewrites fill colours in SVG text, reads such text from disk, and measures or renders SVG data.
 * Both rewriting functions walk the matches from left to right, copying the text between them
 * unchanged. Measuring and rendering each parse the bytes with a renderer of their own, so neither
 * depends on an earlier call.
 */
#include "recolorSVG.h"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QStringConverter>
#include <QStringDecoder>
#include <QSvgRenderer>

#include <cstdio>

QString recolorSVG(const QString& svg, const QString& hex) {
    // The closing quote right after six digits keeps eight-digit fills from matching.
    static const QRegularExpression pattern(QStringLiteral("fill=\"#[A-Fa-f0-9]{6}\""));
    QString result;
    result.reserve(svg.size());
    qsizetype last = 0;
    auto it = pattern.globalMatch(svg);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(svg).mid(last, match.capturedStart() - last);
        result += QStringLiteral("fill=\"");
        result += hex;
        result += QLatin1Char('"');
        last = match.capturedEnd();
    }
    // The tail after the last match; with no match at all, this is the whole text.
    result += QStringView(svg).mid(last);
    return result;
}

QString svgTextForRenderer(const QString& svg) {
    static const QRegularExpression pattern(QStringLiteral("fill=\"#([A-Fa-f0-9]{6})([A-Fa-f0-9]{2})\""));
    QString result;
    qsizetype last = 0;
    auto it = pattern.globalMatch(svg);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(svg).mid(last, match.capturedStart() - last);
        const int alpha = match.captured(2).toInt(nullptr, 16);
        // For example, fill="#33669980" becomes fill="#336699" fill-opacity="0.501961", since 0x80
        // is 128 and 128 / 255 is 0.501961.
        result += QStringLiteral("fill=\"#%1\" fill-opacity=\"%2\"")
                      .arg(match.captured(1))
                      .arg(QString::number(alpha / 255.0, 'g', 6));
        last = match.capturedEnd();
    }
    result += QStringView(svg).mid(last);
    return result;
}

std::optional<QString> readSVGText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("%s: %s\n", qUtf8Printable(path), qUtf8Printable(file.errorString()));
        std::fflush(stdout);
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    const auto encoding = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    QString text = decoder.decode(bytes);
    // The decoder knows of invalid bytes only after decoding, and a single one rejects the whole
    // file.
    if (decoder.hasError()) {
        std::printf("%s: the file is not valid text\n", qUtf8Printable(path));
        std::fflush(stdout);
        return std::nullopt;
    }
    return text;
}

std::optional<QSize> svgDocumentSize(const QByteArray& data) {
    QSvgRenderer renderer(data);
    if (!renderer.isValid())
        return std::nullopt;
    return renderer.defaultSize();
}

QImage renderSVG(const QByteArray& data, const QSize& size, qreal scale) {
    QSvgRenderer renderer(data);
    if (!renderer.isValid() || size.isEmpty())
        return {};
    // A size of 20 by 10 at scale 2 allocates 40 by 20 pixels. With the ratio set to 2, the
    // painter still works in coordinates of 20 by 10.
    QImage image((QSizeF(size) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    // The view box decides the proportions, then the default size; if both are empty, the drawing
    // fills the whole target.
    QSizeF doc = renderer.viewBoxF().size();
    if (doc.isEmpty())
        doc = renderer.defaultSize();
    QRectF target(QPointF(0, 0), QSizeF(size));
    if (!doc.isEmpty()) {
        // A document of 100 by 50 in a size of 40 by 40 is fitted to 40 by 20 and placed at (0,
        // 10).
        const QSizeF fitted = doc.scaled(QSizeF(size), Qt::KeepAspectRatio);
        target = QRectF(
            QPointF((size.width() - fitted.width()) / 2.0, (size.height() - fitted.height()) / 2.0), fitted);
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    return image;
}
