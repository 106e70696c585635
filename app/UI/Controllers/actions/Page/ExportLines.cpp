/*
 * Turns records into lines of export text, one cell per table column. The constructor resolves the
 * column names to Field values once, so append() only switches on them for each record. Clock text
 * and process names are cached between calls, which makes the object stateful: it must not be
 * shared between threads.
 */
#include "ExportLines.h"

#include "ActionPF.h"

#include <charconv>
#include <ctime>

namespace {


} // namespace

ExportLines::ExportLines(const std::vector<TableColumnPtr>& columns, ProcessName processName)
    : processName_(std::move(processName)) {
    // Columns with other names become Field::none: their cell stays empty, but its separator is
    // still written, so later cells keep their place.
    static const std::unordered_map<std::string, Field> byName = {
        {"time", Field::time}, {"pid", Field::pid},   {"procName", Field::procName}, {"act", Field::act},
        {"path", Field::path}, {"procPath", Field::procPath}, {"args", Field::args}};
    fields_.reserve(columns.size());
    for (const TableColumnPtr& column : columns) {
        auto found = byName.find(column->name);
        fields_.push_back(found == byName.end() ? Field::none : found->second);
    }
}

void ExportLines::appendTime(std::string& out, int64_t sec, int64_t nsec) {
    // Local time is worked out again only when the second changes, or when the last conversion
    // failed.
    if (!clockValid_ || sec != clockSecond_) {
        const time_t t = time_t(sec);
        struct tm tm;
        clockSecond_ = sec;
        clockValid_ = ::localtime_r(&t, &tm) != nullptr;
        clock_.clear();
        if (clockValid_) {
            for (int part : {tm.tm_hour, tm.tm_min, tm.tm_sec}) {
                ActionPF::appendNumber(clock_, part);
                clock_ += ':';
            }
        }
    }
    // A time that cannot be converted shows nothing, its milliseconds neither.
    if (!clockValid_)
        return;
    out += clock_;
    // Whole milliseconds, rounded down: 45,678,901 ns gives 45.
    ActionPF::appendNumber(out, int(nsec / 1000000));
}

void ExportLines::appendProcName(std::string& out, const qxk_uvetra_moninfo& record) {
    // A member rather than a local, so its storage is reused from record to record.
    programPath_.clear();
    ActionPF::appendFieldText(programPath_, record.procPath, sizeof record.procPath);
    auto found = names_.find(programPath_);
    // An empty result is cached too, so a path without a name is not asked for again.
    if (found == names_.end())
        found = names_.emplace(programPath_, processName_ ? processName_(programPath_) : std::string()).first;
    out += found->second;
}

void ExportLines::append(std::string& out, const qxk_uvetra_moninfo* record) {
    bool first = true;
    for (Field field : fields_) {
        if (!first)
            out += ",\t";
        first = false;
        // Checked after the separator: with three columns a null record gives two separators and
        // the line end.
        if (!record)
            continue;
        const uvetra_moninfo& info = record->info;
        // Marks where this cell begins, so that the line break escaping below is pointed at this
        // cell and not at text already in out.
        const size_t fieldStart = out.size();
        switch (field) {
        case Field::time:
            appendTime(out, info.header.time.tv_sec, info.header.time.tv_nsec);
            break;
        case Field::pid:
            ActionPF::appendNumber(out, int32_t(info.header.pid));
            break;
        case Field::procName:
            appendProcName(out, *record);
            break;
        case Field::act: {
            const uint32_t type = uint32_t(info.header.mon_type);
            if (const std::string* name = ActionPF::findActionName(type, info.header.act))
                out += *name;
            else
                out += ActionPF::actionName(type, info.header.act); // says that the pair is unknown
            break;
        }
        case Field::path:
            ActionPF::appendPath(out, info);
            break;
        case Field::procPath:
            ActionPF::appendFieldText(out, record->procPath, sizeof record->procPath);
            break;
        case Field::args:
            out += '"';
            ActionPF::appendArgs(out, info, ',');
            out += '"';
            break;
        case Field::none:
            break;
        }
        ActionPF::escapeLineBreaks(out, fieldStart);
    }
    // Added after the escaping, so the record's own line end stays a real one.
    out += '\n';
}
