/*
 * Takes each record from the monitor, updates the process path cache from starts and exits, and,
 * while save is set, joins the record with the cached path and sends it on. The cache is changed
 * before sending for a start and after sending for an exit, so both records can still find their
 * path.
 */
#include "ActionRecorder.h"

#include <cstring>

#include "OCUtil.h"
#include "ProcCache.h"
#include "QXHipsDaemonXpcServer.h"
#include "RecordText.h"

std::shared_ptr<ActionRecorder> ActionRecorder::shared() {
    static auto* s = new std::shared_ptr<ActionRecorder>(std::make_shared<ActionRecorder>());
    return *s;
}

void ActionRecorder::receive(const uvetra_moninfo& info) {
    const bool exec = info.header.mon_type == MT_execmon;
    if (exec && info.header.act == EXEC_create)
        ProcCache::shared().set(info.header.pid, RecordText::text(info.execmon.create.path));
    if (save.load())
        send(info);
    if (exec && info.header.act == EXEC_destroy)
        ProcCache::shared().remove(info.header.pid);
}

void ActionRecorder::build(const uvetra_moninfo& info, const std::optional<std::string>& path,
                           qxk_uvetra_moninfo& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out.info, &info, sizeof info);
    if (path) {
        const size_t n = path->size();
        size_t copy = n + 1; // the text and its NUL
        if (n > QXK_PROC_PATH_MAX_TEXT) {
            // A longer path is cut before the character that would not fit whole: a character cut in two
            // would make the whole path unreadable as UTF-8 (the zeroed rest ends the text).
            copy = QXK_PROC_PATH_MAX_TEXT;
            // Steps back while the first byte left out is a UTF-8 continuation byte (10xxxxxx). If
            // a three-byte character starts at limit - 1, one step makes copy limit - 1 and drops
            // it whole; three steps are enough for a four-byte character.
            for (int back = 0; back < 3 && copy > 0 && (static_cast<unsigned char>((*path)[copy]) & 0xC0) == 0x80;
                 ++back)
                --copy;
        }
        std::memcpy(out.procPath, path->c_str(), copy);
    }
}

void ActionRecorder::send(const uvetra_moninfo& info) {
    qxk_uvetra_moninfo record;
    build(info, ProcCache::shared().path(info.header.pid), record);
    ns::Bytes data = OCUtil::dataWithQxk_uvetra_moninfo(&record);
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard<std::mutex> lk(sinkLock_);
        // The copied pointer keeps the sink alive while it runs outside the lock, even if another
        // one is set meanwhile.
        sink = sink_;
    }
    if (sink)
        (*sink)(data);
    else
        QXHipsDaemonXpcServer::share()->sendAction(std::move(data));
}

void ActionRecorder::setSinkForTesting(Sink sink) {
    std::lock_guard<std::mutex> lk(sinkLock_);
    sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}
