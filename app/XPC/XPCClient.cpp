/*
 * Sets up the app's client, waits for a service socket that passes the ownership checks, and moves
 * data both ways. shared() configures the client and starts connectWhenTrusted(), which
 * reschedules itself until it can connect. Requests go out through proxy(), which checks the
 * peer's user each time, and the decoders turn replies into lists. In the other direction, Export
 * passes the service's calls to the process registry, the record store or the notification centre.
 */
#include "XPCClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LocalMap.h"
#include "LocalProcManager.h"
#include "OCUtil.h"
#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"

XPCClient::XPCClient() = default;

std::shared_ptr<XPCClient> XPCClient::shared() {
    // The holder is never deleted, so the client is not destroyed with the other statics at exit.
    // Names, interfaces and the exported object are all set before connecting starts.
    static auto* instance = new std::shared_ptr<XPCClient>([] {
        auto c = std::make_shared<XPCClient>();
        c->setServerName(kServiceName);
        c->setType(QXClientType::mainApp);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(std::make_shared<Export>());
        c->connectWhenTrusted();
        return c;
    }());
    return *instance;
}

XPCClient::SocketTrust XPCClient::serviceSocketTrust(const std::string& serviceName) {
    const std::string path = xpc::Connection::socketPath(serviceName);
    const std::string dir = path.substr(0, path.rfind('/'));
    auto folderTrusted = [&](const struct stat& ds) {
        // The mask 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
        // Because lstat does not follow links, a symbolic link in the folder's place fails the
        // directory test.
        return S_ISDIR(ds.st_mode) && ds.st_uid == 0 && (ds.st_mode & 022) == 0;
    };
    struct stat ds {};
    // Only a folder that can be examined and fails ends the check here; one that cannot be
    // examined is left for the socket lookup to classify.
    if (!dir.empty() && lstat(dir.c_str(), &ds) == 0 && !folderTrusted(ds))
        return SocketTrust::untrustedFolder;
    struct stat st {};
    // EACCES means that a folder on the path may not be searched; every other error counts as
    // missing.
    if (lstat(path.c_str(), &st) != 0)
        return errno == EACCES ? SocketTrust::unreachable : SocketTrust::missing;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
        return SocketTrust::notTheServices;
    // The folder once more, now that the socket is known: it may not have been there at the first look.
    if (dir.empty() || lstat(dir.c_str(), &ds) != 0)
        return SocketTrust::missing;
    return folderTrusted(ds) ? SocketTrust::trusted : SocketTrust::untrustedFolder;
}

void XPCClient::connectWhenTrusted() {
    // Ends the retry chain: a look scheduled before the shutdown returns here without scheduling
    // another.
    if (isShutDown())
        return;
    if (serviceSocketTrusted(serverName())) {
        connect();
        return;
    }
    // A weak reference, so that a waiting retry does not keep the client alive.
    std::weak_ptr<XPCClientBase> weak = weak_from_this();
    dispatch::globalQueue()->after(kReconnectDelay, [weak] {
        if (auto self = std::static_pointer_cast<XPCClient>(weak.lock()))
            self->connectWhenTrusted();
    });
}

xpc::ConnectionPtr XPCClient::trustedConnection() const {
    auto c = connection();
    // This looks at the process at the other end, which the check of the socket file before
    // connecting does not cover.
    if (!c || c->effectiveUserIdentifier() != 0)
        return nullptr;
    return c;
}

std::shared_ptr<QXKXpcPS> XPCClient::proxy() const {
    return proxy(nullptr);
}

std::shared_ptr<QXKXpcPS> XPCClient::proxy(xpc::ErrorHandler onError) const {
    auto c = trustedConnection();
    if (!c)
        return nullptr;
    // The handler is moved into the proxy, so each call to this method needs its own.
    auto p = onError ? c->remoteObjectProxyWithErrorHandler(std::move(onError)) : c->remoteObjectProxy();
    if (!p.conformsTo(QXKXpcPS::kName))
        return nullptr;
    return std::make_shared<QXKXpcPSProxy>(std::move(p));
}

void XPCClient::decodeProcs(const ns::Value::Array& reply, const std::function<void(ProcList)>& cb) {
    ProcList list;
    list.reserve(reply.size());
    // Elements that are not dictionaries are skipped, so the list can be shorter than the reply.
    for (const auto& v : reply)
        if (v.is(ns::Value::Type::Dict))
            list.push_back(QXKProcess::fromDictionary(v.dict()));
    cb(std::move(list));
}

namespace {
// Shared by the three record decoders. A record that `decode` turns down is left out and the rest
// keep their order; `cb` runs even when the list is empty.
template <typename R, typename Decode>
void decodeRecords(const std::vector<ns::Bytes>& reply, Decode decode,
                   const std::function<void(std::vector<R>)>& cb) {
    std::vector<R> list;
    list.reserve(reply.size());
    for (const auto& d : reply)
        if (auto r = decode(d))
            list.push_back(*r);
    cb(std::move(list));
}
} // namespace

void XPCClient::decodeThreads(const std::vector<ns::Bytes>& reply,
                              const std::function<void(std::vector<ulumex_thrd_info>)>& cb) {
    decodeRecords<ulumex_thrd_info>(reply, &OCUtil::ulumex_thrd_infoFromData, cb);
}

void XPCClient::decodeMmblocks(const std::vector<ns::Bytes>& reply,
                               const std::function<void(std::vector<ulumex_mmblock_info>)>& cb) {
    decodeRecords<ulumex_mmblock_info>(reply, &OCUtil::ulumex_mmblock_infoFromData, cb);
}

void XPCClient::decodeFds(const std::vector<ns::Bytes>& reply,
                          const std::function<void(std::vector<ulumex_fd_info>)>& cb) {
    decodeRecords<ulumex_fd_info>(reply, &OCUtil::ulumex_fd_infoFromData, cb);
}

std::optional<qxk_uvetra_moninfo> XPCClient::qxk_uvetra_moninfoFromData(const ns::Bytes& data) {
    // The size must match exactly before the copy. Copying into a local record also avoids relying
    // on the alignment of the received bytes.
    if (data.size() != sizeof(qxk_uvetra_moninfo))
        return std::nullopt;
    qxk_uvetra_moninfo r;
    std::memcpy(&r, data.data(), sizeof r);
    return r;
}

// ---- Export

void XPCClient::Export::sendMessage(const std::string& text) {
    std::printf("%s\n", text.c_str());
    // Standard output may be buffered in blocks when it is not a terminal; flushing makes the
    // message appear at once.
    std::fflush(stdout);
}

void XPCClient::Export::onFilterStateChanged(QXKFilterState state, int64_t reason) {
    ns::NotificationCenter::defaultCenter().post(XPCClientBase::ConnectionChanged(),
                                                 FilterStateChange{state, reason});
}

void XPCClient::Export::loadFinish() {
    LocalProcManager::shared()->reloadAll(nullptr);
}

void XPCClient::Export::updated() {
    LocalProcManager::shared()->reloadAll(nullptr);
}

void XPCClient::Export::createNewProc(const ns::Value& process) {
    // A value that decodes to no process is dropped without reaching the registry.
    if (auto p = QXKProcess::fromEncoded(process))
        LocalProcManager::shared()->procCreated(p);
}

void XPCClient::Export::destroyProc(const ns::Value& process) {
    if (auto p = QXKProcess::fromEncoded(process))
        LocalProcManager::shared()->procDestroyed(p);
}

void XPCClient::Export::destroyPid(int32_t pid) {
    LocalProcManager::shared()->removePid(pid);
}

void XPCClient::Export::monAction(const ns::Bytes& data) {
    // Looked up on the first call only; later records reuse the pointer.
    static LocalMap* const store = LocalMap::shared().get(); // the one store, never replaced
    store->receive(data.data(), data.size());
}

void XPCClient::Export::lostActions(uint64_t total) {
    // The total replaces the count and is not added to it: 5 followed by 8 leaves 8.
    LocalMap::shared()->lost = total;
}

void XPCClient::Export::droppedActions(uint64_t total) {
    // Stored before the notification is posted, so that observers reading the count find the final
    // one.
    LocalMap::shared()->lost = total;
    ns::NotificationCenter::defaultCenter().post(kActionsDropped);
}
