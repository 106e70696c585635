// What the flow engine tells the kernel (verdicts on queued packets, marks on connections, aborted sockets),
// kept while the engine's lock is held and done once the calling thread has released it.

#include "networkextension/FlowEngine.h"

#include <vector>

namespace ne {

namespace {

// A verdict runs the rest of the packet's way through the network stack on the calling thread, which must
// not hold up every other flow.
struct Action {
    enum Kind : uint8_t { verdict, mark, abort } kind;
    Verdict v = Verdict::accept;
    bool started = false, either = false;
    uint32_t queue = 0, id = 0, value = 0;
    SocketKey key;
    FlowKernel* kernel = nullptr;
};
thread_local std::vector<Action> outbox;

} // namespace

void FlowEngine::deferVerdict(uint32_t queue, uint32_t id, Verdict v, uint32_t mark) {
    Action a{Action::verdict};
    a.v = v;
    a.queue = queue;
    a.id = id;
    a.value = mark;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

void FlowEngine::deferMark(const SocketKey& key, bool started, bool either, uint32_t bits) {
    Action a{Action::mark};
    a.key = key;
    a.started = started;
    a.either = either;
    a.value = bits;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

void FlowEngine::deferAbort(const SocketKey& key) {
    Action a{Action::abort};
    a.key = key;
    a.kernel = &kernel_;
    outbox.push_back(a);
}

void FlowEngine::flush() {
    std::vector<Action> due;
    due.swap(outbox);
    for (const Action& a : due) {
        switch (a.kind) {
        case Action::verdict:
            a.kernel->verdict(a.queue, a.id, a.v, a.value);
            break;
        case Action::mark:
            a.kernel->markConnection(a.key, a.started, a.either, a.value);
            break;
        case Action::abort:
            a.kernel->abortSocket(a.key);
            break;
        }
    }
    if (outbox.empty()) {
        due.clear();
        outbox.swap(due); // keeps the storage
    }
}

} // namespace ne
