#pragma once

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

// A combo-box cell that draws its text centred vertically in a taller control.
class VerticallyCenteredComboBoxCell {
  public:
    explicit VerticallyCenteredComboBoxCell(QString text = QString(), QFont font = QFont());
    virtual ~VerticallyCenteredComboBoxCell() = default;

    QString stringValue() const { return text_; }
    void setStringValue(const QString& text) { text_ = text; }

    // The plain cell's rectangles: the bounds less the border and, on the right, the arrow button.
    virtual QRectF inheritedDrawingRectForBounds(const QRectF& bounds) const;
    QRectF titleRectForBounds(const QRectF& bounds) const { return inheritedDrawingRectForBounds(bounds); }
    virtual QSizeF cellSizeForBounds(const QRectF& bounds) const;
    QRectF drawingRectForBounds(const QRectF& bounds) const;

  private:
    QString text_;
    QFont font_;
};
