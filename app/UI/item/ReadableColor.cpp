/*
 * Picks colours by their contrast with what lies beneath. A colour is first blended over its
 * background, then both are reduced to a luminance and compared as a ratio. placeholder() tries
 * candidates in order until one is readable, and PlaceholderKeeper applies that choice to a field
 * whenever its palette changes.
 */
#include "ReadableColor.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace {
// Turns an sRGB channel from 0 to 1 into linear light: a straight line near black, a power curve
// above. 0.5 becomes about 0.21.
double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    const QColor rgb = c.toRgb();
    // The weights add up to 1, so black gives 0 and white gives 1.
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// Ordinary alpha blending with an opaque result; the alpha of `under` is not used. Black at half
// opacity over white gives 0.5 in each channel.
QColor composite(const QColor& color, const QColor& under) {
    const QColor top = color.toRgb();
    const QColor bottom = under.toRgb();
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// The surface a field's text lies on: its base colour, or the window's where the base is see-through.
QColor surface(const QPalette& palette) {
    const QColor base = palette.color(QPalette::Base);
    return base.alpha() == 255 ? base : composite(base, palette.color(QPalette::Window));
}

// A placeholder is meant to be quieter than the text, but plainly readable.
constexpr double kPlaceholderContrast = 3.0;

// Watches a field's palette and puts a readable placeholder colour into it.
class PlaceholderKeeper : public QObject {
  public:
    // A child of the field, so it is deleted with it and field_ stays valid for its lifetime.
    explicit PlaceholderKeeper(QLineEdit* field) : QObject(field), field_(field) { apply(); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::Polish))
            apply();
        return QObject::eventFilter(watched, event);
    }

  private:
    void apply() {
        // Judge the colour the field would inherit, not the one put here last time.
        QPalette inherited =
            field_->parentWidget() ? field_->parentWidget()->palette() : QApplication::palette(field_);
        const QPalette own = field_->palette();
        // Surface and text colours come from the field itself, since they may have been set on it;
        // the placeholder colour is left as inherited.
        for (auto role : {QPalette::Base, QPalette::Window, QPalette::Text})
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                inherited.setColor(group, role, own.color(group, role));
        const QColor wanted = ReadableColor::placeholder(inherited);
        // Ends the recursion: setPalette below sends another palette change, and that second pass
        // finds the wanted colour in place.
        if (own.color(QPalette::PlaceholderText) == wanted)
            return;
        QPalette changed = own;
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            changed.setColor(group, QPalette::PlaceholderText, wanted);
        field_->setPalette(changed);
    }

    QLineEdit* field_;
};
} // namespace

double ReadableColor::contrast(const QColor& color, const QColor& under) {
    const double a = luminance(composite(color, under));
    const double b = luminance(under);
    // The lighter one goes on top, so the order does not matter. Black on white is 1.05 / 0.05 =
    // 21, equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor ReadableColor::on(const QColor& background, const QColor& preferred, double minimum) {
    if (preferred.isValid() && contrast(preferred, background) >= minimum)
        return preferred;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    // The two contrasts multiply to 21, so the larger is at least about 4.58 and meets the default
    // minimum. On a grey of 0.5, black reaches about 5.3 and white about 4.0, so black is taken; a
    // tie also gives black.
    return contrast(black, background) >= contrast(white, background) ? black : white;
}

QColor ReadableColor::placeholder(const QPalette& palette) {
    const QColor under = surface(palette);
    const QColor given = palette.color(QPalette::PlaceholderText);
    if (given.isValid() && contrast(given, under) >= kPlaceholderContrast)
        return given;
    QColor derived = palette.color(QPalette::Text);
    derived.setAlpha(128);
    // Black text at half opacity on white has a contrast of about 4 and passes.
    if (contrast(derived, under) >= kPlaceholderContrast)
        return derived;
    // Last resort: the text colour at its own opacity, or black or white if that is too faint as
    // well.
    return on(under, palette.color(QPalette::Text), kPlaceholderContrast);
}

void ReadableColor::keepPlaceholderReadable(QLineEdit* field) {
    if (!field)
        return;
    field->installEventFilter(new PlaceholderKeeper(field));
}
