#pragma once

#include "TextCellDelegate.h"

#include "foundation/Value.h"

#include <QString>

// The cell of both kernel-module tables: the value of its column (its identifier is the row key) in the
// row's dictionary, as text: the load address as "0X" and 16 hexadecimal digits, the two sizes as byte
// sizes, the dependencies as their load tags joined by ",", an identifier of 16 bytes as a UUID and one of
// another length as its hexadecimal bytes, texts as they are, numbers in decimal (booleans as 1 or 0). A
// value that is missing, or that its column cannot show, shows the empty text. Painted by a delegate per
// column, so nothing of one row stays in a cell for another.
class KextCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit KextCell(QString identifier, QObject* parent = nullptr);

    QString identifier;

    // What a cell of the column shows for a row.
    static QString text(const ns::Value& row, const QString& identifier);
    // An identifier's text: 16 bytes in the UUID form (upper-case, 8-4-4-4-12), any other length as
    // lower-case hexadecimal bytes of exactly that length.
    static QString uuidText(const ns::Bytes& bytes);
    // The decimal load tags joined by "," without blanks; none when the value is not an array of integers.
    static std::optional<QString> dependenciesText(const ns::Value& value);
    // The title of a column key from the app's string table (the key itself when it has none).
    static QString localizedString(const QString& key);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
