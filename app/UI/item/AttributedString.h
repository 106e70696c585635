#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

// How a line that does not fit is cut (the values of the original platform's line-break modes).
enum class LineBreakMode : int {
    byWordWrapping = 0,
    byCharWrapping = 1,
    byClipping = 2,
    byTruncatingHead = 3,
    byTruncatingTail = 4,
    byTruncatingMiddle = 5,
};

// A one-line text with background-coloured runs and a paragraph line-break mode: what the cells show
// for a row with search hits. Draws itself elided with the runs kept on the visible characters.
class AttributedString {
  public:
    struct Background {
        qsizetype location = 0;
        qsizetype length = 0;
        QColor color;
    };

    AttributedString() = default;
    explicit AttributedString(QString string) : string_(std::move(string)) {}

    const QString& string() const { return string_; }
    // Adds a background colour over a range; the part outside the string is dropped.
    void addBackground(qsizetype location, qsizetype length, const QColor& color);
    const std::vector<Background>& backgrounds() const { return backgrounds_; }
    void setLineBreakMode(LineBreakMode mode) { lineBreakMode_ = mode; }
    std::optional<LineBreakMode> lineBreakMode() const { return lineBreakMode_; }
    bool hasAttributes() const { return !backgrounds_.empty() || lineBreakMode_.has_value(); }

    // Draws the text in one line, vertically centred in `rect`, left aligned, cut by `mode` when it does
    // not fit (the paragraph mode, when set, wins), with the background runs under their characters.
    void draw(QPainter* painter, const QRectF& rect, const QFont& font, const QColor& textColor,
              LineBreakMode mode = LineBreakMode::byTruncatingTail) const;

  private:
    QString string_;
    std::vector<Background> backgrounds_;
    std::optional<LineBreakMode> lineBreakMode_;
};
