#pragma once
// The app's registry of processes: the live table of running processes and the history of
// every process seen under each pid since start-up, both under one lock. Fed by the service's
// calls and replies; changes are announced with "LocalProcManager_updated".

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXKProcess.h"
#include "foundation/NotificationCenter.h"

class QXKXpcPS;
struct TableColumn;

class LocalProcManager : public std::enable_shared_from_this<LocalProcManager> {
  public:
    using ProcPtr = std::shared_ptr<QXKProcess>;

    static constexpr const char* kUpdated = "LocalProcManager_updated";
    static constexpr const char* kOneUpdated = "LocalProcManager_oneUpdated";
    static constexpr const char* kDeleteUpdate = "LocalProcManager_deleteUpdate";

    using ProxySource = std::function<std::shared_ptr<QXKXpcPS>()>;

    static std::shared_ptr<LocalProcManager> shared();
    // The service's request proxy of the process explorer (the registry and the process details): the app
    // client's, or what a source installed by a test gives. Any thread.
    static std::shared_ptr<QXKXpcPS> proxy();
    // The same, whose calls run `onLinkError` when they cannot be delivered or their reply is lost (the
    // service went away); a test's proxy decides itself whether it answers.
    static std::shared_ptr<QXKXpcPS> proxy(std::function<void()> onLinkError);
    static void setProxySource(ProxySource source);
    // A test's source that is handed the calls' link-error handler (null for a proxy without one), so that
    // its proxy can lose calls the way a dropped link does.
    using LinkProxySource = std::function<std::shared_ptr<QXKXpcPS>(std::function<void()> onLinkError)>;
    static void setLinkProxySource(LinkProxySource source);
    // A registry of its own with its observers (the shared one is made this way).
    static std::shared_ptr<LocalProcManager> make();
    ~LocalProcManager();

    // Merges one record into the history and the live table.
    void update(const ProcPtr& record);
    // Takes the values of a newer record of the same process into the kept one; the program and the name
    // stay when the newer record has none.
    static void merge(QXKProcess& kept, const QXKProcess& news);
    // Asks the service for the whole process list and merges it; then posts and completes. One list is
    // asked for at a time: calls made while one is on its way are served together by one more after it
    // (a burst of the service's change notices costs it two listings, not one each), and their
    // completions run after that one.
    void reloadAll(std::function<void()> completion);
    // Pid-by-pid synchronisation: returns at once; posts 0.1 s later.
    void syncPids();
    // Reloads one process; the completion runs after its reply.
    void reload(const ProcPtr& process, std::function<void()> completion);
    void procCreated(const ProcPtr& process);
    void procDestroyed(const ProcPtr& process);
    void removePid(int32_t pid);
    // The process that had the pid at the given time (or the latest one seen).
    ProcPtr find(int32_t pid, int64_t sec, int64_t nsec, bool latest);

    // The twelve columns of the process table, in table order; made once.
    static const std::vector<std::shared_ptr<const TableColumn>>& columns();

    std::map<int32_t, ProcPtr> procDic;                  // live table
    std::mutex lock;                                     // guards procDic and allProcsDic
    std::shared_ptr<void> timer;                         // the process tab's synchronisation timer
    std::map<int32_t, std::vector<ProcPtr>> allProcsDic; // history

  private:
    LocalProcManager() = default;
    void observe();
    void mergeReloadReply(int32_t pid, const ns::Value& reply);
    // Stamps the live record of the pid with the current time and merges it (it leaves the table).
    void endLive(int32_t pid);
    static void postUpdated();
    static void postUpdatedOnMain();
    void startReload(uint64_t generation, std::vector<std::function<void()>> completions);
    void reloadEnded(uint64_t generation);

    // Whole-list reloads: the one on its way (its generation, since when), and what waits for the next.
    std::mutex reloadLock_;
    bool reloading_ = false;
    uint64_t reloadGeneration_ = 0;
    std::chrono::steady_clock::time_point reloadStarted_;
    bool reloadAgain_ = false;
    std::vector<std::function<void()>> reloadWaiting_;

    std::vector<ns::NotificationCenter::Token> tokens_;
};
