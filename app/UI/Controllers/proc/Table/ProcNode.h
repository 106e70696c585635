#pragma once

#include "QXKProcess.h"
#include "SearchModel.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One row of the process outline: a copy of the registry's record of the process (filled once, by
// updateFromAnother), its child rows in tree mode and the search in force when the row was built, which
// the cells read to mark hits in the searched column.
//
// A node is built off the main thread by the table's rebuild and belongs to the main thread once the
// rebuild is applied; the registry's records change in place, a node never does except through
// updateFromAnother.
class ProcNode : public QXKProcess {
  public:
    using Ptr = std::shared_ptr<ProcNode>;

    // Child rows (tree mode), in the order of the outline; empty in list mode.
    std::vector<Ptr> children;
    // The table's search when the row was built (shared by the rows of one rebuild).
    std::shared_ptr<const SearchModel> searchM;

    // The node's place in the arranged outline: its parent row (none for a root) and its index among its
    // parent's children (or the roots). Set when the rows are arranged.
    ProcNode* parentNode = nullptr;
    int row = 0;

    // Copies every property of the record (the node then describes it exactly).
    void updateFromAnother(const QXKProcess& other) override;

    // The dictionary form of the record the node was filled from: property name to value, properties
    // without value absent.
    ns::Value::Dict dic() const { return dictionaryRepresentation(); }

    size_t count() const { return children.size(); }
    bool leaf() const { return children.empty(); }

    // The text of a column: the value under the column's data key in its standard textual form (a text as
    // is, a whole number in decimal, a Boolean as 1 or 0), the empty text when the record has no value.
    std::string value(std::string_view column) const;

    // The data key of a column identifier: the identifier itself, "showName" for "name".
    static std::string_view dataKey(std::string_view column);

    // The textual form of one property, looked up once for many records; nullptr for a name that is no
    // property of the record.
    using TextOf = std::string (*)(const QXKProcess&);
    static TextOf textOf(std::string_view key);

    // Three-way comparison of one property of two records (absent text before any text, a NaN before any
    // number); nullptr for a name that is no property. A strict weak ordering for every property.
    using Compare = int (*)(const QXKProcess&, const QXKProcess&);
    static Compare compareOf(std::string_view key);
};
