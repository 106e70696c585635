#include "LocalMap.h"

#include <cstdio>
#include <cstring>

#include "foundation/Paths.h"

namespace {
void printLine(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}
} // namespace

std::string LocalMap::folder() {
    std::string tmp = ns::diskTemporaryDirectory();
    if (tmp.empty())
        return {};
    return tmp + "cn.morvane.Tarvex";
}

std::shared_ptr<LocalMap> LocalMap::shared() {
    static auto* instance = new std::shared_ptr<LocalMap>(std::make_shared<LocalMap>(folder()));
    return *instance;
}

LocalMap::LocalMap(const std::string& path, int64_t capacity) {
    if (path.empty()) {
        printLine("no private temporary folder for the activity records");
        return;
    }
    actionArray = MapArrayFile::make(path, capacity);
}

void LocalMap::append(const qxk_uvetra_moninfo& record) {
    if (!save.load(std::memory_order_acquire) || !actionArray)
        return;
    std::shared_ptr<DataUpdate> listener;
    {
        std::lock_guard<std::mutex> lk(lock);
        const int64_t index = actionArray->count();
        int error = 0;
        uint8_t* dst = actionArray->writableSlot(index, &error);
        if (!dst) {
            if (error)
                printLine(std::string("记录未保存：") + std::strerror(error));
            return;
        }
        std::memcpy(dst, &record, sizeof record);
        actionArray->setCount(index + 1);
        // The notice: only for a changed count, and outside the lock.
        if (index + 1 == lastCount)
            return;
        lastCount = index + 1;
        listener = nextUpdate_.lock();
    }
    if (listener)
        listener->update();
}

void LocalMap::notifyUpdate() {
    if (!actionArray)
        return;
    std::shared_ptr<DataUpdate> listener;
    {
        std::lock_guard<std::mutex> lk(lock);
        const int64_t c = actionArray->count();
        if (c == lastCount)
            return;
        lastCount = c;
        listener = nextUpdate_.lock();
    }
    if (listener)
        listener->update();
}

int64_t LocalMap::count() {
    return actionArray ? actionArray->count() : 0;
}

const qxk_uvetra_moninfo* LocalMap::line(int64_t index) {
    if (!actionArray)
        return nullptr;
    return reinterpret_cast<const qxk_uvetra_moninfo*>(actionArray->existingPointer(index));
}

void LocalMap::clear(std::function<void(bool)> completion) {
    if (!actionArray) {
        if (completion)
            completion(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        actionArray->setCount(0);
        // The next record must be noticed even when the count returns to the one last told.
        lastCount = 0;
    }
    if (completion)
        completion(true);
}

std::weak_ptr<DataUpdate> LocalMap::nextUpdate() const {
    std::lock_guard<std::mutex> lk(lock);
    return nextUpdate_;
}

void LocalMap::setNextUpdate(std::weak_ptr<DataUpdate> listener) {
    std::lock_guard<std::mutex> lk(lock);
    nextUpdate_ = std::move(listener);
}
