#include "EsEventOrder.h"
#include "LinuxFanotify.h"

#include "kernel/Translate.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unordered_set>

namespace {

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

pid_t pidOf(const es_message_t& m) {
    return audit_token_to_pid(m.process.audit_token);
}

std::string creationKey(pid_t pid, const std::string& path) {
    std::string key = path;
    key.push_back('\0');
    key.append(std::to_string(pid));
    return key;
}

std::string createdPath(const es_event_create_t& c) {
    return c.destination_type == ES_DESTINATION_TYPE_NEW_PATH
               ? LinuxFanotify::joinPath(c.new_path.dir.path, c.new_path.filename)
               : c.existing_file.path;
}

// The file that a traced record made (an open) or named (a link), by process; empty for other records.
std::string madeKey(const es_message_t& m) {
    const pid_t pid = pidOf(m);
    if (m.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && m.event.open.created)
        return creationKey(pid, m.event.open.file.path);
    if (m.event_type == ES_EVENT_TYPE_NOTIFY_LINK)
        return creationKey(pid, LinuxFanotify::joinPath(m.event.link.target_dir.path, m.event.link.target_filename));
    return {};
}

// The file that a file event made, by process.
std::string createdKey(const es_message_t& m) {
    return creationKey(pidOf(m), createdPath(m.event.create));
}

std::string lastName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stampKey(pid_t pid, es_event_type_t type, const std::string& name) {
    std::string key = name;
    key.push_back('\0');
    key.append(std::to_string(type));
    key.push_back('\0');
    key.append(std::to_string(pid));
    return key;
}

// What a file event's stamp is known by: its process, its type and the name it made, removed or gave; empty
// for the types no call stamps.
std::string stampKeyOf(const es_message_t& m) {
    switch (m.event_type) {
    case ES_EVENT_TYPE_NOTIFY_CREATE:
        return stampKey(pidOf(m), m.event_type, lastName(createdPath(m.event.create)));
    case ES_EVENT_TYPE_NOTIFY_RENAME:
        return stampKey(pidOf(m), m.event_type,
                        m.event.rename.destination_type == ES_DESTINATION_TYPE_NEW_PATH
                            ? m.event.rename.new_path.filename
                            : lastName(m.event.rename.existing_file.path));
    case ES_EVENT_TYPE_NOTIFY_UNLINK:
        return stampKey(pidOf(m), m.event_type, lastName(m.event.unlink.target.path));
    default:
        return {};
    }
}

} // namespace

void EsEventOrder::addTraced(std::unique_ptr<es_message_t> msg, uint64_t ns) {
    const es_event_type_t t = msg->event_type;
    if (t == ES_EVENT_TYPE_NOTIFY_EXIT) {
        holdExit(std::move(msg), tracedPassedOn_ + tracedBatch_.size());
        return;
    }
    if (t == ES_EVENT_TYPE_NOTIFY_EXEC)
        takeExitsBeforeExecOf(audit_token_to_pid(msg->event.exec.target.audit_token), tracedBatch_);
    if ((t == ES_EVENT_TYPE_NOTIFY_OPEN && msg->event.open.created) || t == ES_EVENT_TYPE_NOTIFY_LINK)
        tracedMadeFiles_ = true;
    tracedBatch_.push_back(std::move(msg));
    tracedNs_.resize(tracedBatch_.size(), ns); // ends told before an exec take its moment
}

void EsEventOrder::addStamp(const TraceStamp& stamp) {
    stamps_[stampKey(stamp.pid, stamp.type, stamp.name)].push_back(stamp.ns);
}

void EsEventOrder::takeCarriedStamps() {
    for (const TraceStamp& stamp : carriedStamps_)
        addStamp(stamp);
    carriedStamps_.clear();
}

std::vector<uint64_t> EsEventOrder::stampedMoments(Messages& fileEvents, bool readToEnd) {
    std::vector<uint64_t> moments;
    size_t dated = 0; // the file events up to the last one that has a stamp of its own
    if (!stamps_.empty()) {
        moments.assign(fileEvents.size(), UINT64_MAX);
        for (size_t k = 0; k < fileEvents.size(); ++k) {
            const std::string key = stampKeyOf(*fileEvents[k]);
            if (key.empty())
                continue;
            auto stamped = stamps_.find(key);
            if (stamped != stamps_.end() && !stamped->second.empty()) {
                moments[k] = stamped->second.front();
                stamped->second.pop_front();
                dated = k + 1;
            }
        }
    }
    if (!readToEnd)
        waitForTheirRecords(fileEvents, moments, dated);
    // Made before the pass's last read began, its call returned after: its stamp waits for the next pass,
    // where it is no other file event's. The event stays after the pass's traced records.
    if (!carriedStamps_.empty()) {
        for (size_t k = 0; k < fileEvents.size(); ++k) {
            if (!moments.empty() && moments[k] != UINT64_MAX)
                continue;
            const std::string key = stampKeyOf(*fileEvents[k]);
            if (key.empty())
                continue;
            auto carried =
                std::find_if(carriedStamps_.begin(), carriedStamps_.end(),
                             [&](const TraceStamp& c) { return stampKey(c.pid, c.type, c.name) == key; });
            if (carried != carriedStamps_.end())
                carriedStamps_.erase(carried);
        }
    }
    if (dated == 0)
        return {};
    // The kernel made the file events in their order: each was made before the next one's call returned.
    for (size_t k = moments.size(); k-- > 1;)
        moments[k - 1] = std::min(moments[k - 1], moments[k]);
    return moments;
}

void EsEventOrder::waitForTheirRecords(Messages& fileEvents, std::vector<uint64_t>& moments, size_t dated) {
    // Those up to the last one dated were made before its call returned, and so before the last record read.
    // Of the rest, only a process's that ended in the pass were (before its end); the others wait for the
    // next pass, before what it reads, where the records of their moments may be. Those that the last pass
    // sent on with late makings came after them in their processes.
    Messages waiting;
    size_t kept = dated;
    for (size_t k = dated; k < fileEvents.size(); ++k) {
        if (heldExitTimes_.count(pidOf(*fileEvents[k])) == 0) {
            waiting.push_back(std::move(fileEvents[k]));
            continue;
        }
        fileEvents[kept] = std::move(fileEvents[k]);
        if (!moments.empty())
            moments[kept] = moments[k];
        ++kept;
    }
    fileEvents.resize(kept);
    if (!moments.empty())
        moments.resize(kept);
    carriedFiles_.insert(carriedFiles_.begin(), std::make_move_iterator(waiting.begin()),
                         std::make_move_iterator(waiting.end()));
}

void EsEventOrder::carryTraced(std::unique_ptr<es_message_t> msg, uint64_t ns) {
    carriedTraced_.emplace_back(std::move(msg), ns);
}

std::vector<std::pair<std::unique_ptr<es_message_t>, uint64_t>> EsEventOrder::takeCarriedTraced() {
    std::vector<std::pair<std::unique_ptr<es_message_t>, uint64_t>> carried;
    carried.swap(carriedTraced_);
    return carried;
}

void EsEventOrder::takeCarriedFiles(Messages& into) {
    for (auto& msg : carriedFiles_)
        into.push_back(std::move(msg));
    carriedFiles_.clear();
}

void EsEventOrder::dateFileEvent(es_message_t& msg, const timespec& passBegan) const {
    if (later(msg.time, passBegan))
        msg.time = passBegan;
    if (!heldExitTimes_.empty()) {
        auto ended = heldExitTimes_.find(pidOf(msg));
        if (ended != heldExitTimes_.end() && later(msg.time, ended->second))
            msg.time = ended->second;
    }
}

EsEventOrder::Makers EsEventOrder::makersOf() const {
    Makers makers;
    if (!tracedMadeFiles_)
        return makers;
    for (size_t i = 0; i < tracedBatch_.size(); ++i)
        if (std::string key = madeKey(*tracedBatch_[i]); !key.empty())
            makers[std::move(key)].push_back(i);
    return makers;
}

void EsEventOrder::placeCreations(Messages& fileEvents, Makers& makers) {
    if (makers.empty())
        return;
    createdBefore_.resize(tracedBatch_.size());
    size_t kept = 0;
    for (auto& msg : fileEvents) {
        if (msg->event_type == ES_EVENT_TYPE_NOTIFY_CREATE) {
            const es_event_create_t& c = msg->event.create;
            auto waiting = makers.find(createdKey(*msg));
            if (waiting != makers.end() && !waiting->second.empty()) {
                // The first such maker of the file that is left (a file made, removed and made again).
                const size_t maker = waiting->second.front();
                waiting->second.erase(waiting->second.begin());
                // A new name for a file that was there already: the link tells it, and nothing was made.
                if (tracedBatch_[maker]->event_type == ES_EVENT_TYPE_NOTIFY_LINK)
                    continue;
                // Made before the open returned, whenever it was read.
                if (later(msg->time, tracedBatch_[maker]->time))
                    msg->time = tracedBatch_[maker]->time;
                // And with the mode the open saw: a file gone (or moved) by the time its making was read
                // could not be looked at.
                const uint32_t made = tracedBatch_[maker]->event.open.file.stat.st_mode;
                if (c.destination_type == ES_DESTINATION_TYPE_NEW_PATH && (made & ~kern::mode::IFMT) != 0)
                    msg->event.create.new_path.mode = made;
                createdBefore_[maker] = std::move(msg);
                creationsAt_.emplace_back(kept, maker);
                continue;
            }
        }
        fileEvents[kept++] = std::move(msg);
    }
    fileEvents.resize(kept);
}

std::vector<std::string> EsEventOrder::linksUnderWay(const Messages& fileEvents, const Makers& makers) const {
    std::vector<std::string> names;
    for (const auto& msg : fileEvents) {
        if (msg->event_type != ES_EVENT_TYPE_NOTIFY_CREATE ||
            msg->event.create.destination_type != ES_DESTINATION_TYPE_NEW_PATH)
            continue;
        const uint32_t type = msg->event.create.new_path.mode & kern::mode::IFMT;
        if (type == 0 || type == kern::mode::IFDIR || type == kern::mode::IFLNK)
            continue; // gone, or never a link's name
        std::string key = createdKey(*msg);
        if (makers.count(key))
            continue;
        // A new name of a file that has another one: a link's, unless the file was linked since.
        struct stat st {};
        if (::fstatat(AT_FDCWD, createdPath(msg->event.create).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_nlink >= 2)
            names.push_back(std::move(key));
    }
    return names;
}

std::unordered_map<std::string, size_t> EsEventOrder::carriedLinks() const {
    std::unordered_map<std::string, size_t> links;
    for (const auto& [m, ns] : carriedTraced_)
        if (m->event_type == ES_EVENT_TYPE_NOTIFY_LINK)
            ++links[madeKey(*m)];
    return links;
}

void EsEventOrder::carryLateMakings(Messages& fileEvents, const Makers& makers) {
    // The names given by links that the next pass tells, and how many each.
    std::unordered_map<std::string, size_t> late = carriedLinks();
    if (late.empty())
        return;
    // A process's file events keep their order: those after a carried making go with it.
    std::unordered_set<pid_t> carrying;
    std::unordered_map<std::string, size_t> paired; // makings of a name left to this pass's makers
    size_t kept = 0;
    for (auto& msg : fileEvents) {
        const pid_t pid = pidOf(*msg);
        bool carry = carrying.count(pid) != 0;
        if (!carry && msg->event_type == ES_EVENT_TYPE_NOTIFY_CREATE) {
            const std::string key = createdKey(*msg);
            auto found = late.find(key);
            if (found != late.end() && found->second > 0) {
                // The first makings of the name go to this pass's makers, the rest to the later links.
                auto mine = makers.find(key);
                size_t& taken = paired[key];
                if (mine != makers.end() && taken < mine->second.size()) {
                    ++taken;
                } else {
                    --found->second;
                    carry = true;
                    carrying.insert(pid);
                }
            }
        }
        if (carry)
            carriedFiles_.push_back(std::move(msg));
        else
            fileEvents[kept++] = std::move(msg);
    }
    fileEvents.resize(kept);
}

void EsEventOrder::passOnTraced() {
    if (!createdBefore_.empty()) {
        Messages ordered;
        ordered.reserve(tracedBatch_.size() + createdBefore_.size());
        for (size_t i = 0; i < tracedBatch_.size(); ++i) {
            if (createdBefore_[i])
                ordered.push_back(std::move(createdBefore_[i]));
            ordered.push_back(std::move(tracedBatch_[i]));
        }
        tracedBatch_.swap(ordered);
        createdBefore_.clear();
    }
    tracedMadeFiles_ = false;
    creationsAt_.clear();
    tracedPassedOn_ += tracedBatch_.size();
    tracedNs_.clear();
    passOn_(tracedBatch_);
}

void EsEventOrder::passOnTracedAmong(Messages& fileEvents, bool readToEnd) {
    const std::vector<uint64_t> moments = stampedMoments(fileEvents, readToEnd);
    if (creationsAt_.empty() && heldExits_.empty() && moments.empty()) { // nothing orders them: the traced
        passOnTraced();                                                  // records come first
        passOn_(fileEvents);
        return;
    }
    const size_t traced = tracedBatch_.size(), files = fileEvents.size();
    // The file events that each traced record follows: those before a creation happened before its open,
    // and so before every record traced after that open; and those made before its call returned, as their
    // stamps tell.
    std::vector<size_t> filesBefore(traced, 0);
    for (const auto& [at, open] : creationsAt_)
        filesBefore[open] = std::max(filesBefore[open], at);
    if (!moments.empty())
        for (size_t r = 0; r < traced && r < tracedNs_.size(); ++r)
            filesBefore[r] = std::max(
                filesBefore[r],
                size_t(std::lower_bound(moments.begin(), moments.end(), tracedNs_[r]) - moments.begin()));
    for (size_t r = 1; r < traced; ++r)
        filesBefore[r] = std::max(filesBefore[r], filesBefore[r - 1]);
    // Nor are they dated later than the first such open.
    std::vector<std::pair<size_t, timespec>> datedBy; // by position, each with the earliest open after it
    for (auto it = creationsAt_.rbegin(); it != creationsAt_.rend(); ++it) {
        const timespec& opened = tracedBatch_[it->second]->time;
        if (datedBy.empty() || later(datedBy.back().second, opened))
            datedBy.emplace_back(it->first, opened);
        else
            datedBy.emplace_back(it->first, datedBy.back().second);
    }
    std::unordered_map<pid_t, size_t> lastFileEvent;
    for (size_t k = 0; k < files; ++k)
        lastFileEvent[pidOf(*fileEvents[k])] = k;

    Messages ordered;
    ordered.reserve(traced + files + creationsAt_.size() + heldExits_.size());
    std::unordered_map<pid_t, Messages> endsWaiting;
    size_t next = 0;
    // Each file event is dated no later than the traced record it is told before (`before`, when there is
    // one).
    auto passFilesUpTo = [&](size_t upTo, const timespec* before) {
        for (; next < upTo && next < files; ++next) {
            auto& msg = fileEvents[next];
            while (!datedBy.empty() && datedBy.back().first <= next)
                datedBy.pop_back();
            if (!datedBy.empty() && later(msg->time, datedBy.back().second))
                msg->time = datedBy.back().second;
            if (before && later(msg->time, *before))
                msg->time = *before;
            const pid_t pid = pidOf(*msg);
            ordered.push_back(std::move(msg));
            if (lastFileEvent[pid] == next) {
                auto waiting = endsWaiting.find(pid);
                if (waiting != endsWaiting.end()) {
                    for (auto& ended : waiting->second)
                        ordered.push_back(std::move(ended));
                    endsWaiting.erase(waiting);
                }
            }
        }
    };
    // A held end read by tracing goes where it was read among the traced records, but after its own
    // process's file events, which were all made before it ended. (Other processes' file events are not
    // waited for: a script's next step comes after the end of the program it ran, and its first step on a
    // file, the open, is traced.)
    Messages untold;
    std::vector<size_t> untoldAfter;
    size_t held = 0;
    auto passEndsBefore = [&](size_t r) {
        for (; held < heldExits_.size(); ++held) {
            if (heldExitsAfter_[held] == kUntold) {
                untold.push_back(std::move(heldExits_[held]));
                untoldAfter.push_back(kUntold);
                continue;
            }
            const size_t after = heldExitsAfter_[held] > tracedPassedOn_ ? heldExitsAfter_[held] - tracedPassedOn_ : 0;
            if (after > r)
                break;
            const pid_t pid = pidOf(*heldExits_[held]);
            auto last = lastFileEvent.find(pid);
            if (last != lastFileEvent.end() && last->second >= next)
                endsWaiting[pid].push_back(std::move(heldExits_[held]));
            else
                ordered.push_back(std::move(heldExits_[held]));
        }
    };
    for (size_t r = 0; r < traced; ++r) {
        passEndsBefore(r);
        passFilesUpTo(filesBefore[r], &tracedBatch_[r]->time);
        if (r < createdBefore_.size() && createdBefore_[r])
            ordered.push_back(std::move(createdBefore_[r]));
        ordered.push_back(std::move(tracedBatch_[r]));
    }
    passEndsBefore(SIZE_MAX); // the ends read after every traced record
    passFilesUpTo(files, nullptr);
    for (auto& [pid, ends] : endsWaiting) // none: every file event is passed on by now
        for (auto& ended : ends)
            ordered.push_back(std::move(ended));
    heldExits_.swap(untold);
    heldExitsAfter_.swap(untoldAfter);
    tracedBatch_.clear();
    tracedNs_.clear();
    createdBefore_.clear();
    creationsAt_.clear();
    tracedMadeFiles_ = false;
    tracedPassedOn_ += traced;
    fileEvents.clear();
    passOn_(ordered);
}

void EsEventOrder::endPass(bool readFiles, bool readToEnd) {
    // File events sent on to a pass that did not read the file events go as they are, before the
    // records that were carried with them (they would otherwise wait for the next read), unless records
    // of their moments may still be in the buffer.
    if (!readFiles && readToEnd && !carriedFiles_.empty() && carriedTraced_.empty())
        passOn_(carriedFiles_);
    passOnTraced();  // when the file events were not read
    stamps_.clear(); // of calls whose file events are not watched, or were read without them
    heldExitTimes_.clear();
    passOn_(heldExits_);
    heldExitsAfter_.clear();
    tracedPassedOn_ = 0;
}

void EsEventOrder::holdExit(std::unique_ptr<es_message_t> msg) {
    holdExit(std::move(msg), kUntold);
}

void EsEventOrder::holdExit(std::unique_ptr<es_message_t> msg, size_t tracedBefore) {
    heldExitTimes_[pidOf(*msg)] = msg->time;
    heldExits_.push_back(std::move(msg));
    heldExitsAfter_.push_back(tracedBefore);
}

bool EsEventOrder::takeExitsBeforeExecOf(pid_t pid, Messages& into) {
    // A pid used again within one pass: what the new process does is not the ended one's, so that end goes
    // now. The other ends held keep their place, after their own processes' file events.
    if (heldExitTimes_.erase(pid) == 0)
        return false;
    size_t kept = 0;
    for (size_t i = 0; i < heldExits_.size(); ++i) {
        if (pidOf(*heldExits_[i]) == pid) {
            into.push_back(std::move(heldExits_[i]));
            continue;
        }
        heldExits_[kept] = std::move(heldExits_[i]);
        heldExitsAfter_[kept] = heldExitsAfter_[i];
        ++kept;
    }
    heldExits_.resize(kept);
    heldExitsAfter_.resize(kept);
    return true;
}
