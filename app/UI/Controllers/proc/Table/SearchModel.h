#pragma once

#include "TableColumn.h"

#include <optional>
#include <string>

// The search that the process tab sets on the process table: the column whose values are searched and the
// word searched for. The table filters only when both are present and the word is not empty.
struct SearchModel {
    TableColumnPtr column;
    std::optional<std::string> word;

    // True when the search filters rows: a column and a word of at least one character.
    bool active() const { return column && word && !word->empty(); }
};
