#pragma once
// Named notifications. An observer names the queue its block runs on; without
// a queue the block runs synchronously on the posting thread.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "foundation/Value.h"

namespace ns {

struct Notification {
    std::string name;
    std::any object;
    Value::Dict userInfo;
};

class NotificationCenter {
public:
    using Token = uint64_t;
    using Block = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // A queue of nullptr runs the block on the posting thread. Posting to the
    // observer's queue is asynchronous, except that a post made on that queue
    // itself runs the block at once.
    Token addObserver(const std::string& name, dispatch::QueuePtr queue, Block block);
    void removeObserver(Token token);
    void post(const std::string& name, std::any object = {}, Value::Dict userInfo = {});
    size_t observerCount(const std::string& name) const;

private:
    struct Entry {
        Token token;
        std::string name;
        dispatch::QueuePtr queue;
        std::shared_ptr<Block> block;
        std::shared_ptr<std::atomic<bool>> removed; // read by posts on other threads
    };
    mutable std::mutex m_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

} // namespace ns
