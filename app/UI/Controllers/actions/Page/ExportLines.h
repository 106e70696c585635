#pragma once

#include "TableColumn.h"
#include "qxk_uvetra_moninfo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// Writes the export lines of records straight into a text: for each record the same line as the table's
// export line of its row dictionary, with its line end, but read from the record in place, with no dictionary
// and almost no allocation. Process names are asked for once per program path. One writer serves one export
// (one thread).
class ExportLines {
  public:
    // The name shown for a program path (the process name column); called once per distinct path.
    using ProcessName = std::function<std::string(const std::string& programPath)>;

    ExportLines(const std::vector<TableColumnPtr>& columns, ProcessName processName);

    // Starts loading the parts of a record that its line reads most (its header, the start of its event, its
    // program path) into the processor's cache; nothing for null.
    static void prefetch(const qxk_uvetra_moninfo* record) {
        if (!record)
            return;
        const char* bytes = reinterpret_cast<const char*>(record);
        for (size_t offset : {size_t(0), size_t(64), size_t(128), offsetof(qxk_uvetra_moninfo, procPath)})
            __builtin_prefetch(bytes + offset);
    }

    // Appends the line of a record; a row without its record (null) gives only the separators.
    void append(std::string& out, const qxk_uvetra_moninfo* record);

  private:
    enum class Field : uint8_t { none, time, pid, procName, act, path, procPath, args };

    void appendTime(std::string& out, int64_t sec, int64_t nsec);
    void appendProcName(std::string& out, const qxk_uvetra_moninfo& record);

    std::vector<Field> fields_;
    ProcessName processName_;
    std::unordered_map<std::string, std::string> names_;
    std::string programPath_;
    // The clock text ("h:m:s:") of the second last formatted; records come mostly in order of time.
    int64_t clockSecond_ = 0;
    bool clockValid_ = false;
    std::string clock_;
};
