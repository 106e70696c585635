/*
 * Starts and stops a provider as the enabled flag in a preferences file changes. run() checks once
 * on the caller's thread, then a thread checks again after each interval until stop().
 * controlLock_ keeps run() and stop() apart, checkLock_ does so for checks and the final stop, and
 * lock_ guards the fields; they are taken in that order, and lock_ is free during calls into the
 * source.
 */
#include "networkextension/FilterProviderHost.h"

#include "networkextension/FilterManager.h"

namespace ne {

FilterProviderHost& FilterProviderHost::shared() {
    // Not deleted at exit, so the destructor does not stop this instance.
    static auto* s = new FilterProviderHost;
    return *s;
}

FilterProviderHost::~FilterProviderHost() {
    stop();
}

void FilterProviderHost::run(Factory factory, std::chrono::milliseconds interval, std::string preferencesPath,
                             FlowSource* source) {
    std::lock_guard<std::mutex> control(controlLock_);
    stopLocked();
    {
        std::lock_guard<std::mutex> lk(lock_);
        factory_ = std::move(factory);
        path_ = preferencesPath.empty() ? FilterManager::preferencesPath() : std::move(preferencesPath);
        source_ = source ? source : &FlowSource::current();
        watching_ = true;
    }
    // Done before the thread starts, so an enabled provider is already started when run() returns.
    check();
    thread_ = std::thread([this, interval] {
        std::unique_lock<std::mutex> lk(lock_);
        while (watching_) {
            // The predicate lets stop() end the wait at once instead of after the interval.
            wake_.wait_for(lk, interval, [this] { return !watching_; });
            if (!watching_)
                break;
            // check() takes lock_ itself, so it must be free here.
            lk.unlock();
            check();
            lk.lock();
        }
    });
}

void FilterProviderHost::stop() {
    std::lock_guard<std::mutex> control(controlLock_);
    stopLocked();
}

void FilterProviderHost::stopLocked() {
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (!watching_ && !thread_.joinable())
            return;
        watching_ = false;
    }
    wake_.notify_all();
    // Joined without lock_, which the thread needs in order to see watching_ and leave.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> ck(checkLock_);
    FlowSource* source = nullptr;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (running_)
            source = source_;
        running_ = false;
    }
    if (source)
        source->stopProvider();
}

void FilterProviderHost::check() {
    std::lock_guard<std::mutex> ck(checkLock_);
    std::string path;
    Factory factory;
    FlowSource* source = nullptr;
    bool running = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (!watching_)
            return;
        path = path_;
        factory = factory_;
        source = source_;
        running = running_;
    }
    auto prefs = FilterManager::readPreferences(path);
    // A missing or invalid document counts as disabled and stops a running provider.
    const bool enabled = prefs && prefs->enabled;
    if (enabled && !running && factory) {
        source->startProvider(factory());
        std::lock_guard<std::mutex> lk(lock_);
        running_ = true;
    } else if (!enabled && running) {
        source->stopProvider();
        std::lock_guard<std::mutex> lk(lock_);
        running_ = false;
    }
}

bool FilterProviderHost::providerRunning() const {
    std::lock_guard<std::mutex> lk(lock_);
    return running_;
}

} // namespace ne
