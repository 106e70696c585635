#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// The app's named images from resources/images: a file "<name>.svg" or "<name>.png" there is the
// image named <name>. The files are compiled into the program as Qt resources under ":/images/".
class NamedImage {
  public:
    // The resource path of the image (":/images/<name>.svg" or ".png"), or an empty text when unknown.
    // An SVG path can be handed to QSvgRenderer as is.
    static QString path(const QString& name);
    static bool exists(const QString& name) { return !path(name).isEmpty(); }
    // The image as an icon (null icon when unknown).
    static QIcon icon(const QString& name);
    // The image rendered at the given size (null pixmap when unknown).
    static QPixmap pixmap(const QString& name, const QSize& size);
};
