#pragma once
// The service's one-way calls to the registered app.

#include <cstdint>
#include <string>

#include "foundation/Value.h"
#include "xpc/Connection.h"

// The content filter's state; no value is sent by this system.
enum class QXKFilterState : uint64_t {};

class TarvexP {
public:
    virtual ~TarvexP() = default;
    virtual void sendMessage(const std::string& text) = 0;
    virtual void onFilterStateChanged(QXKFilterState state, int64_t reason) = 0;
    virtual void loadFinish() = 0;
    virtual void updated() = 0;
    // `process` is a coded "QXKProcess" object.
    virtual void createNewProc(const ns::Value& process) = 0;
    virtual void destroyProc(const ns::Value& process) = 0;
    virtual void destroyPid(int32_t pid) = 0;
    // One 3152-byte activity record.
    virtual void monAction(const ns::Bytes& data) = 0;
    // How many activity records were lost since recording started (a kernel queue that overflowed, the
    // budget kept for an app that reads slowly that ran out): the running total, told when it changes.
    virtual void lostActions(uint64_t total) { (void)total; }
    // Told on a later connection of the same user: how many activity records of the app's last recording
    // never reached it, all counted (those lost while it recorded, and those still waiting for it or on
    // their way when its connection ended). Told again should the total still grow.
    virtual void droppedActions(uint64_t total) { (void)total; }

    static xpc::InterfacePtr interface();
    static constexpr const char* kName = "TarvexP";
};

class TarvexPProxy : public TarvexP {
public:
    explicit TarvexPProxy(xpc::RemoteProxy p) : p_(std::move(p)) {}
    void sendMessage(const std::string& text) override;
    void onFilterStateChanged(QXKFilterState state, int64_t reason) override;
    void loadFinish() override;
    void updated() override;
    void createNewProc(const ns::Value& process) override;
    void destroyProc(const ns::Value& process) override;
    void destroyPid(int32_t pid) override;
    void monAction(const ns::Bytes& data) override;
    // The same, handing the record over rather than copying it; false when it was given up at the proxy's
    // deadline (xpc::RemoteProxy::until()).
    bool monAction(ns::Bytes&& data);
    void lostActions(uint64_t total) override;
    void droppedActions(uint64_t total) override;

private:
    xpc::RemoteProxy p_;
};

class TarvexPExported : public TarvexP, public xpc::ExportedObject {
public:
    void invoke(const std::string& selector, const xpc::Arguments& args, xpc::ReplyBlock reply) override;
};
