// What the passes of the live backend's reader tell, and when, while the trace buffer is behind: file events
// that the records read date go among them, the others wait until a pass reads the buffer to its end.

#include "EsEventOrder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Messages = EsEventOrder::Messages;

std::unique_ptr<es_message_t> message(es_event_type_t type, pid_t pid) {
    return std::unique_ptr<es_message_t>(es_new_notify_message(type, pid));
}

std::unique_ptr<es_message_t> modeOf(pid_t pid, const std::string& path) {
    auto m = message(ES_EVENT_TYPE_NOTIFY_SETMODE, pid);
    m->event.setmode.target.path = path;
    return m;
}

std::unique_ptr<es_message_t> renamed(pid_t pid, const std::string& from, const std::string& to) {
    auto m = message(ES_EVENT_TYPE_NOTIFY_RENAME, pid);
    m->event.rename.source.path = "/d/" + from;
    m->event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    m->event.rename.new_path.dir.path = "/d";
    m->event.rename.new_path.filename = to;
    return m;
}

std::unique_ptr<es_message_t> removed(pid_t pid, const std::string& name) {
    auto m = message(ES_EVENT_TYPE_NOTIFY_UNLINK, pid);
    m->event.unlink.target.path = "/d/" + name;
    return m;
}

std::unique_ptr<es_message_t> closed(pid_t pid, const std::string& name) {
    auto m = message(ES_EVENT_TYPE_NOTIFY_CLOSE, pid);
    m->event.close.target.path = "/d/" + name;
    return m;
}

std::string describe(const es_message_t& m) {
    const std::string pid = std::to_string(audit_token_to_pid(m.process.audit_token));
    switch (m.event_type) {
    case ES_EVENT_TYPE_NOTIFY_SETMODE:
        return "mode " + m.event.setmode.target.path;
    case ES_EVENT_TYPE_NOTIFY_RENAME:
        return "rename " + m.event.rename.source.path + " " + m.event.rename.new_path.filename;
    case ES_EVENT_TYPE_NOTIFY_UNLINK:
        return "remove " + m.event.unlink.target.path;
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
        return "close " + m.event.close.target.path;
    case ES_EVENT_TYPE_NOTIFY_EXIT:
        return "end " + pid;
    default:
        return "?";
    }
}

// One pass as the reader makes it: its records (with their moments) and stamps, then, where it reads them,
// the file events (after those the last pass left waiting); `readToEnd`: it read the buffer to its end.
struct Pass {
    std::vector<std::pair<std::unique_ptr<es_message_t>, uint64_t>> records;
    std::vector<TraceStamp> stamps;
    bool readFiles = true;
    Messages files;
    bool readToEnd = false;
};

} // namespace

// A rename's stamp is read with the chmod of its new name after it, and the chmod goes after the rename. Of
// the file events after the last one stamped, an ended process's go (before its end); a removal whose stamp
// is still in the buffer waits, also through a pass that reads no file events, until a pass reads the buffer
// to its end; there a rename without its stamp goes after the records, as ever.
TEST(EsEventOrder, FileEventsThatTheRecordsReadDoNotDateWaitUntilTheBufferIsReadToItsEnd) {
    std::vector<std::string> told;
    EsEventOrder order([&](Messages& batch) {
        for (const auto& m : batch)
            told.push_back(describe(*m));
        batch.clear();
    });
    std::vector<Pass> passes(3);
    passes[0].records.emplace_back(modeOf(1, "/d/r"), 20);
    passes[0].records.emplace_back(message(ES_EVENT_TYPE_NOTIFY_EXIT, 2), 25);
    passes[0].stamps.push_back({1, ES_EVENT_TYPE_NOTIFY_RENAME, "r", 10});
    passes[0].files.push_back(renamed(1, "f", "r"));
    passes[0].files.push_back(closed(2, "x"));
    passes[0].files.push_back(removed(3, "y"));
    passes[1].records.emplace_back(modeOf(5, "/d/w"), 27);
    passes[1].readFiles = false;
    passes[2].stamps.push_back({3, ES_EVENT_TYPE_NOTIFY_UNLINK, "y", 30});
    passes[2].records.emplace_back(modeOf(3, "/d/z"), 40);
    passes[2].files.push_back(renamed(4, "a", "b"));
    passes[2].readToEnd = true;
    const std::vector<std::vector<std::string>> expected = {
        {"rename /d/f r", "mode /d/r", "close /d/x", "end 2"},
        {"mode /d/w"},
        {"remove /d/y", "mode /d/z", "rename /d/a b"},
    };
    for (size_t p = 0; p < passes.size(); ++p) {
        Pass& pass = passes[p];
        for (const TraceStamp& stamp : pass.stamps)
            order.addStamp(stamp);
        for (auto& [msg, ns] : pass.records)
            order.addTraced(std::move(msg), ns);
        told.clear();
        if (pass.readFiles) {
            Messages batch;
            order.takeCarriedFiles(batch);
            for (auto& m : pass.files)
                batch.push_back(std::move(m));
            EsEventOrder::Makers makers = order.makersOf();
            order.placeCreations(batch, makers);
            order.passOnTracedAmong(batch, pass.readToEnd);
        }
        order.endPass(pass.readFiles, pass.readToEnd);
        EXPECT_EQ(told, expected[p]) << "pass " << p;
        EXPECT_EQ(order.hasCarriedFiles(), !pass.readToEnd) << "pass " << p;
    }
}
