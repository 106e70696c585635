#pragma once

#include <optional>

// The group of a column of the process table: the columns shown when the table is first built (base) and
// the groups of the column chooser. Columns of other tables have none.
enum class ProcColumnType : int {
    none = 0,
    base = 1,   // basic process fields
    memory = 2, // memory figures
    bytes = 3,  // disk I/O byte counts
};

// The group of a raw value; nothing outside 0 to 3.
inline std::optional<ProcColumnType> procColumnTypeFromRaw(int raw) {
    if (raw < 0 || raw > 3)
        return std::nullopt;
    return static_cast<ProcColumnType>(raw);
}
