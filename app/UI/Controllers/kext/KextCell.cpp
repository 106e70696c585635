/*
 * Turns one value of a module's dictionary into the text of its cell, and paints the cell through
 * TextCellDelegate. `text` decides by column identifier first and by the value's type after that,
 * handing arrays of load tags and raw bytes to two helpers. KextListController builds its sort
 * texts with the same helpers, so those two columns sort by the text they show. The text functions
 * are static and keep nothing from one row to the next.
 */
#include "KextCell.h"

#include "FixedPitchFont.h"
#include "TableCellInsets.h"
#include "Util.h"

#include <QHash>

KextCell::KextCell(QString id, QObject* parent) : TextCellDelegate(parent), identifier(std::move(id)) {
    edge.left = tableCellInsets.left + 2;
}

// Each byte gives two digits, the high four bits first: 0x3F gives 3 from `>> 4` and F from `&
// 15`.
QString KextCell::uuidText(const ns::Bytes& bytes) {
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    QString out;
    if (bytes.size() == 16) {
        for (size_t i = 0; i < 16; ++i) {
            // A dash goes in before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                out += QLatin1Char('-');
            out += QLatin1Char(upper[bytes[i] >> 4]);
            out += QLatin1Char(upper[bytes[i] & 15]);
        }
        return out;
    }
    // No padding and no dashes here, so a short identifier cannot pass for a UUID; zero bytes give
    // an empty text.
    for (uint8_t b : bytes) {
        out += QLatin1Char(lower[b >> 4]);
        out += QLatin1Char(lower[b & 15]);
    }
    return out;
}

// One element that is not an integer refuses the whole array, so a partial list is never shown. An
// empty array is not refused: it gives an empty text. The tags 3 and 12 give "3,12".
std::optional<QString> KextCell::dependenciesText(const ns::Value& value) {
    if (!value.is(ns::Value::Type::Array))
        return std::nullopt;
    QStringList parts;
    for (const ns::Value& v : value.array()) {
        if (v.is(ns::Value::Type::Int))
            parts << QString::number(v.toInt());
        else if (v.is(ns::Value::Type::UInt))
            parts << QString::number(v.toUInt());
        else
            return std::nullopt;
    }
    return parts.join(QLatin1Char(','));
}

QString KextCell::text(const ns::Value& row, const QString& id) {
    if (!row.is(ns::Value::Type::Dict) || id.isEmpty())
        return QString();
    const ns::Value& value = row[id.toStdString()];
    if (value.isNull())
        return QString();
    // The columns with a form of their own come before the switch on the type, which would print
    // an address or a size as a plain decimal number.
    if (id == QLatin1String("OSBundleDependencies"))
        return dependenciesText(value).value_or(QString());
    // Width 16, base 16, filled with zeros: 4096 becomes "0X0000000000001000". A value that is not
    // a number leaves the cell empty.
    if (id == QLatin1String("OSBundleLoadAddress"))
        return value.isNumber() ? QStringLiteral("0X%1").arg(value.toUInt(), 16, 16, QLatin1Char('0')) : QString();
    if (id == QLatin1String("OSBundleLoadSize") || id == QLatin1String("OSBundleWiredSize"))
        return value.isNumber() ? QString::fromStdString(byteSizeText(value.toDouble())) : QString();
    switch (value.type()) {
    case ns::Value::Type::String:
        return QString::fromStdString(value.string());
    case ns::Value::Type::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case ns::Value::Type::Int:
        return QString::number(value.toInt());
    case ns::Value::Type::UInt:
        return QString::number(value.toUInt());
    case ns::Value::Type::Real:
        return QString::number(value.toDouble());
    case ns::Value::Type::Data:
        return uuidText(value.bytes());
    default:
        return QString::fromStdString(value.debugDescription());
    }
}

// The table is built on the first call and kept. The second argument of `value` is what a key
// without an entry gets back.
QString KextCell::localizedString(const QString& key) {
    static const QHash<QString, QString> table = {
        {QStringLiteral("Identifier"), QStringLiteral("标识符")},
        {QStringLiteral("Version"), QStringLiteral("版本")},
        {QStringLiteral("CompatibleVersion"), QStringLiteral("兼容版本")},
        {QStringLiteral("IsInterface"), QStringLiteral("接口")},
        {QStringLiteral("Resource"), QStringLiteral("内核资源")},
        {QStringLiteral("Path"), QStringLiteral("路径")},
        {QStringLiteral("ExecutablePath"), QStringLiteral("可执行文件路径")},
        {QStringLiteral("UUID"), QStringLiteral("UUID")},
        {QStringLiteral("Started"), QStringLiteral("已启动")},
        {QStringLiteral("Prelinked"), QStringLiteral("预链接")},
        {QStringLiteral("LoadTag"), QStringLiteral("加载标签")},
        {QStringLiteral("LoadAddress"), QStringLiteral("加载地址")},
        {QStringLiteral("LoadSize"), QStringLiteral("加载大小")},
        {QStringLiteral("WiredSize"), QStringLiteral("常驻大小")},
        {QStringLiteral("Dependencies"), QStringLiteral("依赖")},
        {QStringLiteral("RetainCount"), QStringLiteral("引用计数")},
        {QStringLiteral("ClassName"), QStringLiteral("类名")},
        {QStringLiteral("SuperclassName"), QStringLiteral("父类名")},
        {QStringLiteral("TrackingCount"), QStringLiteral("实例数")},
    };
    return table.value(key, key);
}

void KextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (identifier == QLatin1String("OSBundleLoadAddress")) {
        // The option is const and shared with the view, so the fixed-pitch font goes into a copy.
        // With it the digits of the addresses line up from row to row.
        QStyleOptionViewItem menlo = option;
        menlo.font = menloFont(12);
        TextCellDelegate::paint(painter, menlo, index);
        return;
    }
    TextCellDelegate::paint(painter, option, index);
}
