/*
 * Converts between hex texts and QColor and mixes colours. parseHex does the reading and hex wraps
 * its fractions in a QColor; hexString goes the other way by way of scaled. The functions keep no
 * state, and those that can fail return an empty optional.
 */
#include "NSColor.h"

namespace {
// Components are truncated toward zero after scaling; the small allowance keeps exact fractions such as
// 169/255 from falling one step short through the 16-bit storage of QColor.
int scaled(double component) {
    // Truncation means that 0.5 becomes 127.5 and then 127, not 128.
    return static_cast<int>(component * 255.0 + 1e-7);
}
} // namespace

std::optional<NSColor::Components> NSColor::parseHex(const QString& text) {
    QString digits = text;
    if (digits.startsWith(QLatin1Char('#')))
        digits.remove(QLatin1Char('#'));
    // The number of characters, not of digits read, chooses the layout in the switch below.
    const qsizetype count = digits.size();
    if (count != 3 && count != 4 && count != 6 && count != 8)
        return std::nullopt;
    // Read hex digits from the start; the reading stops at the first character that is not one.
    quint64 value = 0;
    qsizetype read = 0;
    for (QChar c : digits) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (digit < 0 || c.unicode() > 127)
            break;
        value = value * 16 + static_cast<quint64>(digit);
        ++read;
    }
    if (read == 0)
        return std::nullopt;
    // Cuts one component out of the value and makes it a fraction. "#f80" gives 15/15, 8/15 and
    // 0/15; since 8/15 equals 136/255, a short digit means the same as that digit doubled.
    auto part = [value](int shift, quint64 mask, double scale) {
        return static_cast<double>((value >> shift) & mask) / scale;
    };
    switch (count) {
    case 3:
        return Components{part(8, 15, 15), part(4, 15, 15), part(0, 15, 15), 1.0};
    case 4:
        return Components{part(12, 15, 15), part(8, 15, 15), part(4, 15, 15), part(0, 15, 15)};
    case 6:
        return Components{part(16, 255, 255), part(8, 255, 255), part(0, 255, 255), 1.0};
    default:
        return Components{part(24, 255, 255), part(16, 255, 255), part(8, 255, 255), part(0, 255, 255)};
    }
}

std::optional<QColor> NSColor::hex(const QString& text, std::optional<double> alpha) {
    const auto components = parseHex(text);
    if (!components)
        return std::nullopt;
    const auto& c = *components;
    return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                            static_cast<float>(alpha ? *alpha : c[3]));
}

QString NSColor::hexString(const QColor& color) {
    if (!color.isValid())
        return QStringLiteral("#00000000");
    const QColor rgb = color.toRgb();
    const int red = scaled(rgb.redF());
    const int green = scaled(rgb.greenF());
    const int blue = scaled(rgb.blueF());
    if (rgb.alphaF() == 1.0f)
        return QString::asprintf("#%06x", static_cast<unsigned>(red << 16 | green << 8 | blue));
    const int alpha = scaled(rgb.alphaF());
    // Red is made unsigned before the shift, because from 128 up it would not fit a signed int
    // once moved by 24 bits.
    return QString::asprintf("#%08x", static_cast<unsigned>(red) << 24 |
                                          static_cast<unsigned>(green << 16 | blue << 8 | alpha));
}

std::optional<QColor> NSColor::blend(const QColor& a, const QColor& b) {
    if (!a.isValid() || !b.isValid())
        return std::nullopt;
    const QColor x = a.toRgb();
    const QColor y = b.toRgb();
    // Alpha is averaged like the rest and does not weight the colours: opaque black and fully
    // transparent white give 0.5 in all four components.
    return QColor::fromRgbF((x.redF() + y.redF()) * 0.5f, (x.greenF() + y.greenF()) * 0.5f,
                            (x.blueF() + y.blueF()) * 0.5f, (x.alphaF() + y.alphaF()) * 0.5f);
}

std::optional<QColor> NSColor::overlaid(const QColor& base, const QColor& over) {
    if (!base.isValid() || !over.isValid())
        return std::nullopt;
    const QColor r = base.toRgb();
    const QColor s = over.toRgb();
    // k is what still shows of the base. For white at alpha 0.5 over opaque black, k is 0.5, each
    // colour component 0.5 and the resulting alpha 1.
    const float k = (1.0f - s.alphaF()) * r.alphaF();
    return QColor::fromRgbF(r.redF() * k + s.redF() * s.alphaF(), r.greenF() * k + s.greenF() * s.alphaF(),
                            r.blueF() * k + s.blueF() * s.alphaF(), s.alphaF() + k);
}
