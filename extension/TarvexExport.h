#pragma once
// The request interface exported on a registered app connection.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QXHipsDaemonXpcServer.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "foundation/NotificationCenter.h"

class QXHipsDaemonXpcServer::TarvexExport : public QXKXpcPSExported,
                                           public std::enable_shared_from_this<TarvexExport> {
public:
    // Creates the export of a registered connection and runs its creation steps.
    static std::shared_ptr<TarvexExport> make(const xpc::ConnectionPtr& connection);
    ~TarvexExport() override;

    std::weak_ptr<xpc::Connection> connection;
    std::vector<ns::NotificationCenter::Token> notifications;
    bool monStart = false;

    void startMon();

    void tryNewEsClient(std::function<void(int32_t)> cb) override;
    void isFilterRuning(std::function<void(bool)> cb) override;
    void getAllProcs(std::function<void(ns::Value::Array)> cb) override;
    void allPids(std::function<void(ns::Bytes)> cb) override;
    void procInfo(int32_t pid, std::function<void(OptData)> cb) override;
    void procTaskInfo(int32_t pid, std::function<void(ns::Bytes)> cb) override;
    void threadsForPid(int32_t pid, std::function<void(DataList)> cb) override;
    void cpu_usage(int32_t pid, std::function<void(int32_t)> cb) override;
    void cpu_time(int32_t pid, std::function<void(double)> cb) override;
    void mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) override;
    void fdsInfo(int32_t pid, std::function<void(DataList)> cb) override;
    void sockfdInfo(int32_t pid, std::function<void(DataList)> cb) override;
    void netList(std::function<void(ns::Value::Array)> cb) override;
    void proc_terminate(int32_t pid, std::function<void(int32_t)> cb) override;
    void proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) override;
    void reload(int32_t pid, std::function<void(ns::Value)> cb) override;
    void memDataForPid(int32_t pid, uint64_t address, uint32_t size, std::function<void(OptData)> cb) override;
    void daemons(std::string home, std::function<void(OptData, OptError)> cb) override;
    void agents(std::string home, std::function<void(OptData, OptError)> cb) override;
    void plist(std::string path, bool enable, std::function<void(bool, OptError)> cb) override;
    void deletePlist(std::string path, std::function<void(bool, OptError)> cb) override;
    void recorder(bool on, std::function<void(bool, OptError)> cb) override;

private:
    TarvexExport() = default;
    // Runs the peer check again before a request that reads memory, sends a signal
    // or changes a file; a peer that fails it loses its connection.
    bool peerStillTrusted(const char* request);
    // The body of recorder:cb: with YES, on the recording switch's queue: the monitor's error when it
    // cannot start.
    OptError startRecording();
};
