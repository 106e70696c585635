#pragma once

#include "DynamicColor.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>

// An image view that shows an SVG file recoloured to one colour, or one of two files chosen by the
// appearance. The image is made anew at every layout pass (resize, show, layout request, palette or
// appearance change), reading the file and the colour each time; assigning a field changes nothing until
// then. The image is scaled down proportionally to fit the view and centred.
class SVGImageView : public QWidget {
    Q_OBJECT
  public:
    // Keys of `dic`.
    static inline const QString aquaAppearance = QStringLiteral("NSAppearanceNameAqua");
    static inline const QString darkAquaAppearance = QStringLiteral("NSAppearanceNameDarkAqua");

    explicit SVGImageView(QWidget* parent = nullptr);

    std::optional<QString> svgFile;
    // The tint; a named colour is resolved for the appearance in force at each pass.
    std::optional<DynamicColor> color;
    std::optional<std::map<QString, QString>> dic;

    // One layout pass: updateImage(), then the inherited layout.
    void layout();
    void updateImage();

    // The image shown, null when there is none.
    const QImage& image() const { return image_; }
    void setImage(const QImage& image);

    QSize sizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // The image of an SVG document without a size of its own: its natural size, scaled down to the view.
    QImage imageOfDocument(const QByteArray& data) const;

    QImage image_;
};
