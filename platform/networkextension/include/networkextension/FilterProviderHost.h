#pragma once
// Runs the content filter's provider while the stored filter preferences say enabled: it reads the
// preferences file now and then, starts a provider made by the factory on the flow source when the
// filter becomes enabled, and stops it when the filter is disabled.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "networkextension/FlowSource.h"

namespace ne {

class FilterProviderHost {
  public:
    using Factory = std::function<std::shared_ptr<NEFilterDataProvider>()>;

    static FilterProviderHost& shared();
    FilterProviderHost() = default;
    ~FilterProviderHost();

    // Watches `preferencesPath` (FilterManager::preferencesPath() when empty), checking at once and
    // then every `interval`, and runs providers on `source`.
    void run(Factory factory, std::chrono::milliseconds interval = std::chrono::milliseconds(500),
             std::string preferencesPath = {}, FlowSource* source = nullptr);
    // Stops watching, and the provider with it. Run and stop may come from different threads (a request to
    // end arrives on a thread of its own): one waits for the other.
    void stop();
    // One check: starts or stops the provider to match the stored preferences.
    void check();
    bool providerRunning() const;

  private:
    void stopLocked();

    std::mutex controlLock_; // run and stop, one at a time: the watcher thread is started and joined under it
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool watching_ = false;
    bool running_ = false;
    Factory factory_;
    std::string path_;
    FlowSource* source_ = nullptr;
    std::mutex checkLock_; // one check at a time
};

} // namespace ne
