#pragma once
// The service's request proxy as the screens reach it: the app client's, unless a test installs a
// source of its own. Safe from any thread (replies ask for it on the connection's queue).

#include <functional>
#include <memory>
#include <mutex>

#include "QXKXpcPS.h"
#include "XPCClient.h"

class ServiceProxy {
  public:
    using Source = std::function<std::shared_ptr<QXKXpcPS>()>;

    // The proxy now; null while there is no connection.
    static std::shared_ptr<QXKXpcPS> current() {
        Source source;
        {
            std::lock_guard<std::mutex> hold(lock());
            source = slot();
        }
        return source ? source() : XPCClient::shared()->proxy();
    }
    // Installs a source (tests); an empty one restores the app client's.
    static void setSource(Source source) {
        std::lock_guard<std::mutex> hold(lock());
        slot() = std::move(source);
    }

  private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static Source& slot() {
        static Source s;
        return s;
    }
};
