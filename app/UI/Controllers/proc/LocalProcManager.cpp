/*
 * Keeps the live and past processes by pid and folds the service's records into them. Whole
 * listings, pid synchronisation, single reloads and end notices all go through update, which
 * decides whether a record starts, refreshes, replaces or ends a live entry. `lock` guards both
 * tables, while reloadLock_ separately guards the bookkeeping of whole listings; completions run
 * with neither held. Callbacks keep only weak references, so a reply that arrives after the
 * registry is gone is dropped.
 */
#include "LocalProcManager.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "OCUtil.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"

namespace {
// Wall-clock seconds since 1970 with their fraction, used to stamp ends that are later compared
// with start times. The reload timeout uses the steady clock instead, which clock changes do not
// move.
double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
} // namespace

namespace {
std::mutex gProxySourceLock;
LocalProcManager::LinkProxySource gProxySource;
} // namespace

std::shared_ptr<QXKXpcPS> LocalProcManager::proxy() {
    return proxy(nullptr);
}

std::shared_ptr<QXKXpcPS> LocalProcManager::proxy(std::function<void()> onLinkError) {
    LinkProxySource source;
    {
        // The source is copied under the lock and called after it is released, so a source may
        // itself install another one without a deadlock.
        std::lock_guard<std::mutex> hold(gProxySourceLock);
        source = gProxySource;
    }
    if (source)
        return source(std::move(onLinkError));
    // An empty handler must not be wrapped in the lambda below: calling it on a link error would
    // throw.
    if (!onLinkError)
        return XPCClient::shared()->proxy();
    return XPCClient::shared()->proxy([onLinkError = std::move(onLinkError)](const ns::Error&) { onLinkError(); });
}

void LocalProcManager::setProxySource(ProxySource source) {
    LinkProxySource link;
    // An empty source has to stay empty, since proxy() tests it to fall back to the app client; a
    // lambda around it would count as set. The link-error handler is dropped here.
    if (source)
        link = [source = std::move(source)](std::function<void()>) { return source(); };
    setLinkProxySource(std::move(link));
}

void LocalProcManager::setLinkProxySource(LinkProxySource source) {
    std::lock_guard<std::mutex> hold(gProxySourceLock);
    gProxySource = std::move(source);
}

std::shared_ptr<LocalProcManager> LocalProcManager::shared() {
    // The pointer is never deleted, so the shared registry is not torn down during static
    // destruction at exit.
    static auto* instance = new std::shared_ptr<LocalProcManager>(make());
    return *instance;
}

// Observing is a second step because weak_from_this() is empty until a shared_ptr owns the object,
// which is not yet so in the constructor.
std::shared_ptr<LocalProcManager> LocalProcManager::make() {
    std::shared_ptr<LocalProcManager> m(new LocalProcManager);
    m->observe();
    return m;
}

LocalProcManager::~LocalProcManager() {
    for (auto t : tokens_)
        ns::NotificationCenter::defaultCenter().removeObserver(t);
}

void LocalProcManager::observe() {
    auto& nc = ns::NotificationCenter::defaultCenter();
    std::weak_ptr<LocalProcManager> weak = weak_from_this();
    // Only a change that leaves the client connected starts a listing; a lost connection leaves
    // the tables as they are.
    tokens_.push_back(nc.addObserver(XPCClientBase::ConnectionChanged(), dispatch::mainQueue(),
                                     [weak](const ns::Notification&) {
                                         auto self = weak.lock();
                                         if (self && XPCClient::shared()->connected())
                                             self->reloadAll(nullptr);
                                     }));
    tokens_.push_back(nc.addObserver(kDeleteUpdate, dispatch::mainQueue(), [weak](const ns::Notification& n) {
        auto self = weak.lock();
        if (!self)
            return;
        // The pid may be posted as a plain int32_t or as a numeric Value. The pointer form of
        // any_cast gives null on another type instead of throwing, so other objects are ignored.
        if (auto* pid = std::any_cast<int32_t>(&n.object))
            self->endLive(*pid);
        else if (auto* v = std::any_cast<ns::Value>(&n.object); v && v->isNumber())
            self->endLive(int32_t(v->toInt()));
    }));
}

void LocalProcManager::postUpdated() {
    ns::NotificationCenter::defaultCenter().post(kUpdated);
}

void LocalProcManager::postUpdatedOnMain() {
    dispatch::mainQueue()->async([] { postUpdated(); });
}

namespace {

bool hasText(const std::optional<std::string>& t) {
    return t && !t->empty();
}

} // namespace

// Takes no lock itself; update calls it with `lock` held. The four values are copied first because
// updateFromAnother may overwrite them.
void LocalProcManager::merge(QXKProcess& kept, const QXKProcess& news) {
    // What names the process: a record that could not read its program (a listing without the rights to
    // it, or a program that is gone) leaves the program and the name of an earlier record of the same
    // process as they were.
    auto path = kept.path(), showName = kept.showName(), iconPath = kept.iconPath(), bundle = kept.bundle();
    kept.updateFromAnother(news);
    if (hasText(news.path()))
        return;
    // With a known earlier path, all four values go back together, so that name, icon and bundle
    // keep matching the path. If neither record has a path, only the name is restored, and only
    // when the newer record has none.
    if (hasText(path)) {
        kept.setPath(std::move(path));
        kept.setShowName(std::move(showName));
        kept.setIconPath(std::move(iconPath));
        kept.setBundle(std::move(bundle));
    } else if (!hasText(news.showName())) {
        kept.setShowName(std::move(showName));
    }
}

// Must be called without `lock` held, as it takes that non-recursive mutex itself. A null record
// is ignored.
void LocalProcManager::update(const ProcPtr& r) {
    if (!r)
        return;
    const int32_t pid = r->pid();
    std::lock_guard<std::mutex> lk(lock);
    // The service builds start times on the same boot time as this program reads now.
    if (r->startBase() == 0)
        r->setStartBase(OCUtil::startTimeBaseMicros());
    auto& history = allProcsDic[pid];
    ProcPtr entry;
    for (const auto& e : history)
        if (e->isEqual(r.get())) {
            entry = e;
            break;
        }
    // From here on `entry` is the history's own object for this process, which may be a different
    // object from r.
    if (!entry) {
        history.push_back(r);
        entry = r;
    }
    auto live = procDic.find(pid);
    // The comparison below is negated on purpose: a different process with an equal start time, or
    // with a NaN one, counts as older and cannot displace the live entry.
    const double end = r->endTime();
    // A record of an earlier process under a reused pid leaves the newer live process alone.
    const bool olderThanLive = live != procDic.end() && !live->second->isEqual(r.get()) &&
                               !(r->startTime() > live->second->startTime());
    // An end time of 0 means still running; any other value, NaN included, counts as ended.
    if (end != 0 || std::isnan(end)) {
        // Example: the live process started at 100 and r, another process, ran from 200 to 250.
        // The live one gets the end 200 and leaves the table.
        if (live != procDic.end() && !olderThanLive) {
            // A later process under this pid has ended: the live one ended before it began.
            if (!live->second->isEqual(r.get()) && live->second->endTime() == 0)
                live->second->setEndTime(r->startTime());
            procDic.erase(live);
        }
        return;
    }
    if (live == procDic.end()) {
        procDic.emplace(pid, r);
    } else if (live->second->isEqual(r.get())) {
        // When r is the very object in the table there is nothing to merge.
        if (live->second != r)
            merge(*live->second, *r);
    } else if (!olderThanLive) {
        // The pid was reused: the earlier process ended no later than this one started. Its
        // record is ended and stays in the history; the new process becomes the live one.
        if (live->second->endTime() == 0)
            live->second->setEndTime(r->startTime());
        // The process may already be known from the history; its record is then refreshed and put
        // back in the table, so table and history share one object. Example: live started at 100,
        // r at 200 and still running, so the old one ends at 200.
        if (entry != r)
            merge(*entry, *r);
        live->second = entry;
    }
}

namespace {
// A list that neither came nor failed in this time is given up waiting for: the next call asks again.
constexpr std::chrono::seconds kReloadPatience{30};
} // namespace

void LocalProcManager::reloadAll(std::function<void()> completion) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(reloadLock_);
        const auto now = std::chrono::steady_clock::now();
        // Completions queued here wait for the next listing, because the one on its way may have
        // been taken before the change that led to this call.
        if (reloading_ && now - reloadStarted_ < kReloadPatience) {
            reloadAgain_ = true;
            if (completion)
                reloadWaiting_.push_back(std::move(completion));
            return;
        }
        // Reached when idle or when a listing has been out for 30 seconds or more. In the second
        // case the queued completions stay queued and are served once this new generation ends.
        reloading_ = true;
        reloadStarted_ = now;
        generation = ++reloadGeneration_;
    }
    std::vector<std::function<void()>> completions;
    if (completion)
        completions.push_back(std::move(completion));
    // Called with reloadLock_ released: without a connection startReload finishes at once and
    // reloadEnded takes the same mutex.
    startReload(generation, std::move(completions));
}

void LocalProcManager::startReload(uint64_t generation, std::vector<std::function<void()>> completions) {
    std::weak_ptr<LocalProcManager> weak = weak_from_this();
    if (auto conn = XPCClient::shared()->trustedConnection()) {
        // The reply and the error handler end in one handler, run once.
        auto once = std::make_shared<std::once_flag>();
        // Shared by the copies of `finish` held by the reply and the error handler, and still
        // reachable for the fallback below.
        auto waiting = std::make_shared<std::vector<std::function<void()>>>(std::move(completions));
        // A null list stands for a link error: nothing is merged, but the notice and the
        // completions still run, so a completion is no proof of a fresh list.
        auto finish = [weak, waiting, once, generation](const XPCClient::ProcList* list) {
            std::call_once(*once, [&] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (list)
                    for (const auto& p : *list)
                        self->update(p);
                postUpdated();
                for (const auto& completion : *waiting)
                    completion();
                // Comes last, so a completion that calls reloadAll still finds this listing on its
                // way and is queued for the next one.
                self->reloadEnded(generation);
            });
        };
        auto remote =
            conn->remoteObjectProxyWithErrorHandler([finish](const ns::Error&) { finish(nullptr); });
        if (remote.conformsTo(QXKXpcPS::kName)) {
            QXKXpcPSProxy(remote).getAllProcs([finish](ns::Value::Array reply) {
                XPCClient::decodeProcs(reply, [&](XPCClient::ProcList list) { finish(&list); });
            });
            return;
        }
        // No request was sent on this path, so the completions are taken back and run below.
        completions = std::move(*waiting);
    }
    postUpdated();
    for (const auto& completion : completions)
        completion();
    reloadEnded(generation);
}

void LocalProcManager::reloadEnded(uint64_t generation) {
    std::vector<std::function<void()>> next;
    uint64_t nextGeneration;
    {
        std::lock_guard<std::mutex> lk(reloadLock_);
        // Example: generation 4 is overdue and reloadAll starts 5. When the reply to 4 comes after
        // all, its records are merged, but its end must not clear the state of 5.
        if (generation != reloadGeneration_)
            return; // given up waiting for: a later one took its place
        if (!reloadAgain_) {
            reloading_ = false;
            return;
        }
        // reloading_ stays true across the handover. The swap empties the queue under the lock, so
        // calls made from now on gather for the listing after this one.
        reloadAgain_ = false;
        next.swap(reloadWaiting_);
        reloadStarted_ = std::chrono::steady_clock::now();
        nextGeneration = ++reloadGeneration_;
    }
    startReload(nextGeneration, std::move(next));
}

void LocalProcManager::syncPids() {
    std::weak_ptr<LocalProcManager> weak = weak_from_this();
    dispatch::globalQueue()->async([weak] {
        if (auto proxy = LocalProcManager::proxy()) {
            proxy->allPids([weak](ns::Bytes data) {
                auto self = weak.lock();
                if (!self)
                    return;
                std::set<int32_t> pids;
                // The reply is a packed array of 32-bit pids; the condition drops an incomplete
                // tail, so 10 bytes give two pids. memcpy avoids reading through a pointer that
                // may be misaligned.
                for (size_t i = 0; i + sizeof(int32_t) <= data.size(); i += sizeof(int32_t)) {
                    int32_t pid;
                    std::memcpy(&pid, data.data() + i, sizeof pid);
                    pids.insert(pid);
                }
                {
                    // Live pids are added so that vanished processes are asked about too: with 1
                    // and 5 from the service and 5 and 9 in the table, 1, 5 and 9 are reloaded.
                    // The lock is released before the requests start.
                    std::lock_guard<std::mutex> lk(self->lock);
                    for (const auto& [pid, p] : self->procDic)
                        pids.insert(pid);
                }
                for (int32_t pid : pids) {
                    auto p = LocalProcManager::proxy();
                    if (!p)
                        continue;
                    p->reload(pid, [weak, pid](ns::Value reply) {
                        if (auto s = weak.lock())
                            s->mergeReloadReply(pid, reply);
                    });
                }
            });
        }
        // The delay is fixed and not tied to the replies; the notice is posted without a proxy as
        // well.
        dispatch::mainQueue()->after(0.1, [] { postUpdated(); });
    });
}

// A reply that does not decode to a process ends the live entry here, whereas reload() leaves the
// table unchanged in that case.
void LocalProcManager::mergeReloadReply(int32_t pid, const ns::Value& reply) {
    if (auto p = QXKProcess::fromEncoded(reply))
        update(p);
    else
        endLive(pid);
}

void LocalProcManager::endLive(int32_t pid) {
    ProcPtr live;
    {
        std::lock_guard<std::mutex> lk(lock);
        auto it = procDic.find(pid);
        if (it == procDic.end())
            return;
        live = it->second;
        live->setEndTime(now());
    }
    // Called after the lock is released, because update takes it again. The end stamp makes update
    // remove the entry from the live table while the history keeps it.
    update(live);
}

void LocalProcManager::reload(const ProcPtr& process, std::function<void()> completion) {
    if (!process)
        return;
    auto proxy = LocalProcManager::proxy();
    if (!proxy)
        return;
    std::weak_ptr<LocalProcManager> weak = weak_from_this();
    proxy->reload(process->pid(), [weak, completion](ns::Value reply) {
        auto self = weak.lock();
        if (!self)
            return;
        // The completion runs even if the reply holds no process. It does not run for a null
        // process, without a proxy or once the registry is gone.
        if (auto p = QXKProcess::fromEncoded(reply))
            self->update(p);
        if (completion)
            completion();
    });
}

void LocalProcManager::procCreated(const ProcPtr& process) {
    update(process);
    postUpdatedOnMain();
}

// Does the same as procCreated: the record's end time, not the notice, decides whether the process
// leaves the live table.
void LocalProcManager::procDestroyed(const ProcPtr& process) {
    update(process);
    postUpdatedOnMain();
}

void LocalProcManager::removePid(int32_t pid) {
    {
        std::lock_guard<std::mutex> lk(lock);
        // Only the live entry goes, without an end stamp; find can still return the process from
        // the history.
        procDic.erase(pid);
    }
    postUpdatedOnMain();
}

LocalProcManager::ProcPtr LocalProcManager::find(int32_t pid, int64_t sec, int64_t nsec, bool latest) {
    // The records' times change under the lock (merges, end stamps): they are compared under it too.
    std::lock_guard<std::mutex> lk(lock);
    auto it = allProcsDic.find(pid);
    if (it == allProcsDic.end())
        return nullptr;
    const std::vector<ProcPtr>& list = it->second;
    // The latest is the record added last to the history, not necessarily the one with the
    // greatest start time.
    if (latest)
        return list.empty() ? nullptr : list.back();
    const double t = double(sec) + double(nsec) / 1e9;
    for (const auto& e : list) {
        const double start = e->startTime(), end = e->endTime();
        // A record from 100 to 150 matches 120, both ends included; one whose end is not after its
        // start, such as a running process with end 0, matches any time from its start on. The
        // first match in history order wins, so at a shared boundary the record added earlier is
        // returned.
        if (end > start) {
            if (start <= t && t <= end)
                return e;
        } else if (t >= start) {
            return e;
        }
    }
    return nullptr;
}
