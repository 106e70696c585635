/*
 * Starts the library once and flushes a sink by pushing a marked signal event and waiting for its
 * record.
 */
#include "LibrarySupport.h"

#include "EsEventFeed.h"

#include <atomic>

namespace estest {

int32_t startLibrary() {
    static int32_t first = uvetra_init();
    return first;
}

void fence(RecordSink& sink) {
    // Each fence takes a new target pid from 1000 up, so the record of an earlier fence cannot end
    // this wait.
    static std::atomic<int> next{1000};
    int target = next.fetch_add(1);
    const uint64_t* m = sink.masks();
    sink.setMasks(m[0], m[1], m[2] | (uint64_t(1) << PROC_signal), m[3]);
    es_message_t sig;
    sig.event_type = ES_EVENT_TYPE_NOTIFY_SIGNAL;
    sig.process.audit_token = audit_token_for_pid(1);
    sig.event.signal.target.audit_token = audit_token_for_pid(target);
    sig.event.signal.sig = 1;
    EsEventFeed::shared().push(sig);
    EXPECT_TRUE(sink.waitFor([&](const uvetra_moninfo& r) {
        return isRecord(r, MT_procmon, PROC_signal) && r.procmon.signal.target_pid == target;
    }));
}

} // namespace estest
