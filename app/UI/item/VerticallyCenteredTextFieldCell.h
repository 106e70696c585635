#pragma once

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

// A text cell that draws its text centred vertically in a taller control.
class VerticallyCenteredTextFieldCell {
  public:
    explicit VerticallyCenteredTextFieldCell(QString text = QString(), QFont font = QFont());
    virtual ~VerticallyCenteredTextFieldCell() = default;

    QString stringValue() const { return text_; }
    void setStringValue(const QString& text) { text_ = text; }
    QFont font() const { return font_; }
    void setFont(const QFont& font) { font_ = font; }

    // The plain cell's drawing rectangle: the bounds less the field's border.
    virtual QRectF inheritedDrawingRectForBounds(const QRectF& bounds) const;
    // The size the content needs.
    virtual QSizeF cellSizeForBounds(const QRectF& bounds) const;
    // The inherited rectangle, moved down by half the spare height and as high as the content needs.
    QRectF drawingRectForBounds(const QRectF& bounds) const;

    // R moved down by (R.height - needed.height) / 2 with the needed height, when that is above 0;
    // R unchanged otherwise.
    static QRectF centred(const QRectF& inherited, const QSizeF& needed);

  private:
    QString text_;
    QFont font_;
};
