#pragma once

#include "ProcColumnType.h"

#include <memory>
#include <string>

// The description of one column of a feature table (the process table, the process detail tables, the
// activity table, the startup items): every table declares its own list of them. A column is shared by
// reference and never changes after it is made.
struct TableColumn {
    std::string name;  // column identifier and the row key of its value
    std::string title; // header title
    double width = 0;  // initial width in points
    bool sort =
        false; // sortable by its header: tables that honour the flag give it an ascending sort keyed by name
    ProcColumnType type = ProcColumnType::none; // group of the column (process table)
    bool mast = false;                          // mandatory: the column chooser cannot hide it
    bool search = false;                        // offered as a search column

    static std::shared_ptr<const TableColumn> make(std::string name, std::string title, double width,
                                                   bool sort, ProcColumnType type, bool mast, bool search) {
        return std::make_shared<const TableColumn>(
            TableColumn{std::move(name), std::move(title), width, sort, type, mast, search});
    }
};

using TableColumnPtr = std::shared_ptr<const TableColumn>;
