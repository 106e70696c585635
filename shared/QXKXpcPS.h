#pragma once
// The requests that the registered app sends to the service. Every request
// takes a reply block, which the service calls exactly once.
//
// Fixed-size records travel as data of exactly their size; a process record
// travels as a coded object of class "QXKProcess" (a Value object, or null).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "xpc/Connection.h"

class QXKXpcPS {
public:
    using DataList = std::vector<ns::Bytes>;
    using OptData = std::optional<ns::Bytes>;
    using OptError = std::optional<ns::Error>;

    virtual ~QXKXpcPS() = default;

    virtual void tryNewEsClient(std::function<void(int32_t)> cb) = 0;
    virtual void isFilterRuning(std::function<void(bool)> cb) = 0;
    virtual void getAllProcs(std::function<void(ns::Value::Array)> cb) = 0;
    virtual void allPids(std::function<void(ns::Bytes)> cb) = 0;
    virtual void procInfo(int32_t pid, std::function<void(OptData)> cb) = 0;
    virtual void procTaskInfo(int32_t pid, std::function<void(ns::Bytes)> cb) = 0;
    virtual void threadsForPid(int32_t pid, std::function<void(DataList)> cb) = 0;
    virtual void cpu_usage(int32_t pid, std::function<void(int32_t)> cb) = 0;
    virtual void cpu_time(int32_t pid, std::function<void(double)> cb) = 0;
    virtual void mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) = 0;
    virtual void fdsInfo(int32_t pid, std::function<void(DataList)> cb) = 0;
    virtual void sockfdInfo(int32_t pid, std::function<void(DataList)> cb) = 0;
    virtual void netList(std::function<void(ns::Value::Array)> cb) = 0;
    virtual void proc_terminate(int32_t pid, std::function<void(int32_t)> cb) = 0;
    virtual void proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) = 0;
    // The reply is a coded "QXKProcess" object, or null.
    virtual void reload(int32_t pid, std::function<void(ns::Value)> cb) = 0;
    virtual void memDataForPid(int32_t pid, uint64_t address, uint32_t size, std::function<void(OptData)> cb) = 0;
    virtual void daemons(std::string home, std::function<void(OptData, OptError)> cb) = 0;
    virtual void agents(std::string home, std::function<void(OptData, OptError)> cb) = 0;
    // A change of a startup item: YES when done; NO with the reason (a StartupRefusal's error) when the
    // service refused it or it failed.
    virtual void plist(std::string path, bool enable, std::function<void(bool, OptError)> cb) = 0;
    virtual void deletePlist(std::string path, std::function<void(bool, OptError)> cb) = 0;
    virtual void recorder(bool on, std::function<void(bool, OptError)> cb) = 0;

    static xpc::InterfacePtr interface();
    static constexpr const char* kName = "QXKXpcPS";
};

// Sends the requests through a proxy of the registered connection.
class QXKXpcPSProxy : public QXKXpcPS {
public:
    explicit QXKXpcPSProxy(xpc::RemoteProxy p) : p_(std::move(p)) {}
    const xpc::RemoteProxy& remote() const { return p_; }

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
    xpc::RemoteProxy p_;
};

// An exported object that answers QXKXpcPS calls through the virtuals.
class QXKXpcPSExported : public QXKXpcPS, public xpc::ExportedObject {
public:
    void invoke(const std::string& selector, const xpc::Arguments& args, xpc::ReplyBlock reply) override;
};
