/*
 * Turns a tinted file or an appearance-dependent file into an image at each layout pass and paints
 * it centred. updateImage() picks the source, with svgFile taking precedence over dic, and
 * imageOfDocument() chooses the render size. Paths that fail to read a file return early and keep
 * the image already shown.
 */
#include "SVGImageView.h"

#include "DarkAppearance.h"
#include "LayoutPass.h"
#include "NSColor.h"
#include "recolorSVG.h"

#include <QEvent>
#include <QFile>
#include <QPainter>

SVGImageView::SVGImageView(QWidget* parent) : QWidget(parent) {}

bool SVGImageView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (isLayoutPass(event))
        layout();
    return handled;
}

void SVGImageView::layout() {
    updateImage();
}

void SVGImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

QImage SVGImageView::imageOfDocument(const QByteArray& data) const {
    const auto natural = svgDocumentSize(data);
    if (!natural)
        return {};
    // A document with an empty natural size takes the view's size. Larger ones shrink in
    // proportion: 200x100 in a 50x50 view renders at 50x25.
    QSize size = natural->isEmpty() ? this->size() : *natural;
    if (size.width() > width() || size.height() > height())
        size = size.scaled(this->size(), Qt::KeepAspectRatio);
    // Reached when the view itself is empty; one pixel keeps the render size valid.
    if (size.isEmpty())
        size = QSize(1, 1);
    return renderSVG(data, size, devicePixelRatioF());
}

void SVGImageView::updateImage() {
    if (svgFile) {
        auto text = readSVGText(*svgFile);
        if (!text)
            return;
        if (color) {
            const QColor tint = color->resolve();
            if (tint.isValid())
                text = recolorSVG(*text, NSColor::hexString(tint));
        }
        setImage(imageOfDocument(svgTextForRenderer(*text).toUtf8()));
        return;
    }
    if (dic) {
        const QString key = isDarkAppearance() ? darkAquaAppearance : aquaAppearance;
        const auto found = dic->find(key);
        if (found == dic->end())
            return;
        QFile file(found->second);
        if (!file.open(QIODevice::ReadOnly))
            return;
        // Unlike the svgFile branch, a null result here leaves the previous image in place.
        const QImage image = imageOfDocument(file.readAll());
        if (image.isNull())
            return;
        setImage(image);
    }
}

QSize SVGImageView::sizeHint() const {
    if (image_.isNull())
        return QWidget::sizeHint();
    return image_.size() / image_.devicePixelRatio();
}

void SVGImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Pixel size over device pixel ratio gives logical size: 100 pixels at ratio 2 cover 50 units.
    QSizeF shown = QSizeF(image_.size()) / image_.devicePixelRatio();
    if (shown.width() > width() || shown.height() > height())
        shown = shown.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - shown.width()) / 2.0, (height() - shown.height()) / 2.0), shown);
    painter.drawImage(target, image_);
}
