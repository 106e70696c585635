#pragma once

#include "foundation/Value.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The kind of a property value.
enum class PropertyType : int {
    unknown = 0,
    array = 1,
    dictionary = 2,
    boolean = 3,
    date = 4,
    data = 5,
    number = 6,
    string = 7,
};

// One row of the property outline: a key (a property's name, or an element's index in decimal), the kind
// of its value, the value (numbers as whole numbers, booleans as booleans) and, for arrays and dictionaries,
// one child per element.
class PropertyNode {
  public:
    using Ptr = std::shared_ptr<PropertyNode>;

    // A string key is taken as it is, an integer key as its decimal text, any other key as "".
    PropertyNode(const ns::Value& key, const ns::Value& value);

    std::vector<Ptr> children;
    bool leaf = false;
    std::string key;
    PropertyType type = PropertyType::unknown;
    // The value; null for no value.
    ns::Value value;
    double width = 0;

    // For a data value that is UTF-8: the text in double quotes between "<" and ">", its NUL characters
    // shown as "," between quoted pieces; none otherwise. Worked out at the first read.
    const std::optional<QString>& dataString();
    // For a data value: its bytes as two lower-case hexadecimal digits each, separated by blanks; none
    // otherwise. Worked out at the first read.
    const std::optional<QString>& dataDes();

    // What the "Type" column shows for a kind.
    static QString typeText(PropertyType type);
    // What the "Value" column shows.
    QString valueText();

  private:
    bool dataStringDone_ = false;
    bool dataDesDone_ = false;
    std::optional<QString> dataString_;
    std::optional<QString> dataDes_;
};
