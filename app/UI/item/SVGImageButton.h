#pragma once

#include "DynamicColor.h"

#include <QColor>
#include <QImage>
#include <QPushButton>
#include <QString>

#include <optional>

// A button whose image is an SVG file, recoloured to `color` when set and rendered at the button's size.
// The image is made anew at every layout pass (resize, show, layout request, palette or appearance change).
class SVGImageButton : public QPushButton {
    Q_OBJECT
  public:
    explicit SVGImageButton(QWidget* parent = nullptr);

    std::optional<QString> svgFile;
    // The tint; a named colour is resolved for the appearance in force at each pass.
    std::optional<DynamicColor> color;

    // One layout pass: updateImage(), then the inherited layout.
    void layout();
    void updateImage();

    // The button's image, null when there is none.
    const QImage& image() const { return image_; }

  protected:
    bool event(QEvent* event) override;

  private:
    void setImage(const QImage& image);

    QImage image_;
};
