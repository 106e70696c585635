/*
 * Finds an image compiled into the program by its name and loads it as an icon or a pixmap. Both
 * loaders go through path(), so a name without a resource ends in a null result.
 */
#include "NamedImage.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

QString NamedImage::path(const QString& name) {
    // A slash would let the name reach into a subfolder, so such a name counts as unknown.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return QString();
    // The SVG is tried first and wins when both files exist.
    for (const char* suffix : {".svg", ".png"}) {
        const QString candidate = QStringLiteral(":/images/") + name + QLatin1String(suffix);
        if (QFile::exists(candidate))
            return candidate;
    }
    return QString();
}

QIcon NamedImage::icon(const QString& name) {
    const QString file = path(name);
    return file.isEmpty() ? QIcon() : QIcon(file);
}

QPixmap NamedImage::pixmap(const QString& name, const QSize& size) {
    const QString file = path(name);
    if (file.isEmpty() || size.isEmpty())
        return QPixmap();
    if (file.endsWith(QStringLiteral(".svg"))) {
        QSvgRenderer renderer(file);
        if (!renderer.isValid())
            return QPixmap();
        QPixmap pixmap(size);
        // A new pixmap's pixels are undefined, and the drawing may leave some uncovered.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        return pixmap;
    }
    return QPixmap(file).scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
