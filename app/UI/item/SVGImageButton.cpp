/*
 * Loads, tints and renders the button's SVG on each layout pass that event() detects, going from
 * layout() through updateImage() to setImage(). An unreadable file keeps the previous image,
 * whereas a document without a size clears it.
 */
#include "SVGImageButton.h"

#include "LayoutPass.h"
#include "NSColor.h"
#include "recolorSVG.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>

SVGImageButton::SVGImageButton(QWidget* parent) : QPushButton(parent) {}

bool SVGImageButton::event(QEvent* event) {
    const bool handled = QPushButton::event(event);
    if (isLayoutPass(event))
        layout();
    return handled;
}

void SVGImageButton::layout() {
    updateImage();
}

void SVGImageButton::setImage(const QImage& image) {
    image_ = image;
    if (image.isNull()) {
        setIcon(QIcon());
        return;
    }
    // The icon size follows the button, since the style's default icon size would shrink the
    // pixmap.
    setIconSize(size());
    setIcon(QIcon(QPixmap::fromImage(image)));
}

void SVGImageButton::updateImage() {
    if (!svgFile)
        return;
    auto text = readSVGText(*svgFile);
    if (!text)
        return;
    if (color) {
        const QColor tint = color->resolve();
        if (tint.isValid())
            text = recolorSVG(*text, NSColor::hexString(tint));
    }
    const QByteArray data = svgTextForRenderer(*text).toUtf8();
    if (!svgDocumentSize(data)) {
        setImage({});
        return;
    }
    // An empty button renders one pixel instead of an empty image.
    setImage(renderSVG(data, size().isEmpty() ? QSize(1, 1) : size(), devicePixelRatioF()));
}
