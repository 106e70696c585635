#pragma once
// The app's one connection to the service: names the service, registers as the app, and once
// registered expects the service's request interface and exports the app's callback object.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "QXKProcess.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "qxk_uvetra_moninfo.h"
#include "ulumex.h"

class XPCClient : public XPCClientBase {
  public:
    // The callback object: hands the service's calls to the process registry and the
    // activity record store. Calls arrive on the connection's queue, one at a time.
    class Export : public TarvexPExported {
      public:
        void sendMessage(const std::string& text) override;
        void onFilterStateChanged(QXKFilterState state, int64_t reason) override;
        void loadFinish() override;
        void updated() override;
        void createNewProc(const ns::Value& process) override;
        void destroyProc(const ns::Value& process) override;
        void destroyPid(int32_t pid) override;
        void monAction(const ns::Bytes& data) override;
        void lostActions(uint64_t total) override;
        // The last recording's final count of the records that never arrived: the store's count of those
        // lost becomes it, and kActionsDropped is posted.
        void droppedActions(uint64_t total) override;
    };
    // Posted (no object) once the store's count of lost records holds what the last recording missed.
    static constexpr const char* kActionsDropped = "ActionsDropped";

    // The object of "ConnectionChanged" posted for a filter state change.
    using FilterStateChange = std::pair<QXKFilterState, int64_t>;
    using ProcList = std::vector<std::shared_ptr<QXKProcess>>;

    static constexpr const char* kServiceName = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";

    // The client; the first use creates it and starts connecting.
    static std::shared_ptr<XPCClient> shared();

    // The registered connection's request proxy (no error handler); null without a
    // connection, when it does not speak the request interface, or when its peer is not root.
    std::shared_ptr<QXKXpcPS> proxy() const;
    // The same, whose calls run `onError` instead of their reply when they cannot be delivered or
    // their reply is lost (the service went away).
    std::shared_ptr<QXKXpcPS> proxy(xpc::ErrorHandler onError) const;
    // The current connection when its peer runs as root; null otherwise.
    xpc::ConnectionPtr trustedConnection() const;

    // Reply decoders: call `cb` once, synchronously, with the list in reply order.
    static void decodeProcs(const ns::Value::Array& reply, const std::function<void(ProcList)>& cb);
    static void decodeThreads(const std::vector<ns::Bytes>& reply,
                              const std::function<void(std::vector<ulumex_thrd_info>)>& cb);
    static void decodeMmblocks(const std::vector<ns::Bytes>& reply,
                               const std::function<void(std::vector<ulumex_mmblock_info>)>& cb);
    static void decodeFds(const std::vector<ns::Bytes>& reply,
                          const std::function<void(std::vector<ulumex_fd_info>)>& cb);

    // One activity record from data of exactly its size.
    static std::optional<qxk_uvetra_moninfo> qxk_uvetra_moninfoFromData(const ns::Bytes& data);

    // Whether the service socket is a socket owned by root in a root-owned folder that nobody else
    // may write to, and if not, what is wrong with it.
    enum class SocketTrust { trusted, untrustedFolder, unreachable, missing, notTheServices };
    static SocketTrust serviceSocketTrust(const std::string& serviceName);
    static bool serviceSocketTrusted(const std::string& serviceName) {
        return serviceSocketTrust(serviceName) == SocketTrust::trusted;
    }

    XPCClient();

  private:
    // Connects once the service socket passes the check; looks again every second until then.
    void connectWhenTrusted();
};
