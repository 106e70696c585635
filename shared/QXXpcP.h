#pragma once
// The handshake protocols of a new connection: QXXpcP (the probe) and
// QXXpcCommon (registration).

#include <cstdint>
#include <functional>

#include "xpc/Connection.h"

class QXXpcP {
public:
    virtual ~QXXpcP() = default;
    virtual void isConnected(std::function<void(bool)> cb) = 0;

    static xpc::InterfacePtr interface();
    static constexpr const char* kName = "QXXpcP";
};

class QXXpcCommon : public QXXpcP {
public:
    virtual void registWithType(int64_t type, std::function<void(bool)> cb) = 0;

    static xpc::InterfacePtr interface();
    static constexpr const char* kName = "QXXpcCommon";
};

// Calls through a proxy of a connection whose remote side exports QXXpcCommon.
class QXXpcCommonProxy : public QXXpcCommon {
public:
    explicit QXXpcCommonProxy(xpc::RemoteProxy p) : p_(std::move(p)) {}
    void isConnected(std::function<void(bool)> cb) override;
    void registWithType(int64_t type, std::function<void(bool)> cb) override;

private:
    xpc::RemoteProxy p_;
};

// An exported object that answers QXXpcP / QXXpcCommon calls through the virtuals.
class QXXpcPExported : public QXXpcP, public xpc::ExportedObject {
public:
    void invoke(const std::string& selector, const xpc::Arguments& args, xpc::ReplyBlock reply) override;
};

class QXXpcCommonExported : public QXXpcCommon, public xpc::ExportedObject {
public:
    void invoke(const std::string& selector, const xpc::Arguments& args, xpc::ReplyBlock reply) override;
};
