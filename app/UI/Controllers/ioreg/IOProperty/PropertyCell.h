#pragma once

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;
class QColor;

// The cell of the property outline's columns: one text inset `offset` points from the cell's left and
// right edges, centred vertically and never above the cell's top. Its text wraps over as many lines as it
// needs, except where maximumNumberOfLines is 1 (the "Property" column): then it is cut at the tail. The
// outline keeps one cell per reuse identifier and sets the text of a row before the cell paints it.
class PropertyCell {
  public:
    explicit PropertyCell(QString identifier = QString());
    virtual ~PropertyCell() = default;

    QString identifier;
    double offset = 0;
    QString text;
    // 0 for no limit.
    int maximumNumberOfLines = 0;
    // The insets of the text from the left and right edges (offset once the outline set it).
    double leftInset = 10;
    double rightInset = 10;

    // The cell's font: the outline's for a plain cell.
    virtual QFont font(const QFont& outlineFont) const { return outlineFont; }
    // Applies `inset` to both sides.
    void setInsets(double inset);

    void draw(QPainter* painter, const QRectF& cellRect, const QFont& outlineFont, const QColor& color) const;

    // The height that a text needs within a width when it wraps (one line when it is empty).
    static double wrappedHeight(const QString& text, const QFont& font, double width);
};

// The "Value" cell of data that is not text: its bytes in hexadecimal, in the fixed-pitch font "menlo" at
// size 12.
class PropertyDataCell : public PropertyCell {
  public:
    explicit PropertyDataCell(QString identifier = QString());
    QFont font(const QFont& outlineFont) const override;
};
