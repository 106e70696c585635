/*
 * Turns a key and a value into one row of the outline and produces the texts shown for it. The
 * constructor fixes the key, the kind and the stored value; the children are filled in by the
 * caller. valueText picks the text by kind and, for data, tries dataString before falling back to
 * the hexadecimal dataDes. Both of these are worked out on first use and then kept, so a later
 * change of the value would not show in them.
 */
#include "PropertyNode.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace {

// A number's whole part (fractions are cut off), within the range of signed 64-bit integers.
int64_t wholePart(double d) {
    // NaN fails every comparison and would reach the cast below, so it is handled first.
    if (std::isnan(d))
        return 0;
    // The literal rounds to 2^63 as a double, one above the largest int64_t, so the test must
    // include equality. Casting a double outside the range is undefined behaviour.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

} // namespace

PropertyNode::PropertyNode(const ns::Value& k, const ns::Value& v) {
    // A key of another kind is not converted and leaves `key` as it was.
    if (k.is(ns::Value::Type::String))
        key = k.string();
    else if (k.is(ns::Value::Type::Int))
        key = std::to_string(k.toInt());
    else if (k.is(ns::Value::Type::UInt))
        key = std::to_string(k.toUInt());
    value = v;
    switch (v.type()) {
    case ns::Value::Type::Array:
        type = PropertyType::array;
        break;
    case ns::Value::Type::Dict:
        type = PropertyType::dictionary;
        break;
    case ns::Value::Type::Bool:
        type = PropertyType::boolean;
        break;
    case ns::Value::Type::Int:
    case ns::Value::Type::UInt:
        // Whole numbers stay as they are (an unsigned one keeps its full range).
        type = PropertyType::number;
        break;
    case ns::Value::Type::Real:
        type = PropertyType::number;
        // The fraction is dropped towards zero: 2.9 becomes 2 and -2.9 becomes -2. The original
        // real number is not kept.
        value = ns::Value(wholePart(v.toDouble()));
        break;
    case ns::Value::Type::Date:
        type = PropertyType::date;
        break;
    case ns::Value::Type::Data:
        type = PropertyType::data;
        break;
    case ns::Value::Type::String:
        type = PropertyType::string;
        break;
    default:
        type = PropertyType::unknown;
        break;
    }
}

const std::optional<QString>& PropertyNode::dataString() {
    // The flag tells "not tried yet" from "tried, but not text"; an empty optional alone would
    // make invalid data decode again on each call.
    if (!dataStringDone_) {
        dataStringDone_ = true;
        if (type == PropertyType::data) {
            const ns::Bytes& bytes = value.bytes();
            // Stateless, so a character cut off at the end of the bytes counts as an error instead
            // of waiting for more input.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // decode does its work when its result is converted to a QString, so hasError means
            // something only after this statement.
            QString text = decoder.decode(QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                                                         qsizetype(bytes.size())));
            if (!decoder.hasError()) {
                // Zero bytes separate strings: the bytes of a, 0, b give <"a","b">, and a zero at
                // the end adds an empty string. Empty data decodes without error and gives <"">.
                text.replace(QChar(0), QStringLiteral("\",\""));
                dataString_ = QStringLiteral("<\"%1\">").arg(text);
            }
        }
    }
    return dataString_;
}

const std::optional<QString>& PropertyNode::dataDes() {
    if (!dataDesDone_) {
        dataDesDone_ = true;
        if (type == PropertyType::data) {
            QString text;
            static const char digits[] = "0123456789abcdef";
            for (uint8_t b : value.bytes()) {
                text += QLatin1Char(digits[b >> 4]);
                text += QLatin1Char(digits[b & 15]);
                text += QLatin1Char(' ');
            }
            // Removes the space after the last byte, so 0x01 0xff gives "01 ff"; on an empty text
            // it does nothing.
            text.chop(1);
            dataDes_ = text;
        }
    }
    return dataDes_;
}

QString PropertyNode::typeText(PropertyType type) {
    switch (type) {
    case PropertyType::array:
        return QStringLiteral("Array");
    case PropertyType::dictionary:
        return QStringLiteral("Dictionary");
    case PropertyType::boolean:
        return QStringLiteral("Boolean");
    case PropertyType::date:
        return QStringLiteral("Date");
    case PropertyType::data:
        return QStringLiteral("Data");
    case PropertyType::number:
        return QStringLiteral("Number");
    case PropertyType::string:
        return QStringLiteral("String");
    default:
        return QStringLiteral("unknown");
    }
}

QString PropertyNode::valueText() {
    // Counts direct children only, so they must be filled in before this is called. None gives "0
    // items", one gives "1 item".
    if (type == PropertyType::array || type == PropertyType::dictionary) {
        const size_t n = children.size();
        return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("item") : QStringLiteral("items"));
    }
    switch (value.type()) {
    case ns::Value::Type::Null:
        return QString();
    case ns::Value::Type::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case ns::Value::Type::Data:
        return dataString() ? *dataString() : dataDes().value_or(QString());
    case ns::Value::Type::Int:
        return QString::number(value.toInt());
    case ns::Value::Type::UInt:
        return QString::number(value.toUInt());
    case ns::Value::Type::String:
        return QString::fromStdString(value.string());
    case ns::Value::Type::Date: {
        const double s = value.dateSeconds();
        // Rounds down to whole milliseconds, also before 1970: -0.5 seconds becomes -500 ms and
        // shows as 1969-12-31 23:59:59 +0000. The fixed suffix is right because the time is taken
        // in UTC.
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(s * 1000.0)), Qt::UTC);
        return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
    }
    default:
        return QString::fromStdString(value.debugDescription());
    }
}
