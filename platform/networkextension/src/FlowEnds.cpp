// The ends of connections, as conntrack tells them: the flows they close and the provider's reports of them.

#include "networkextension/FlowEngine.h"

#include <vector>

#include "FlowEngineInternals.h"

namespace ne {

void FlowEngine::onConnectionClosed(const Tuple& original, const Tuple& reply, uint64_t originalBytes,
                                    uint64_t replyBytes, std::optional<uint32_t> connection) {
    struct Closed {
        std::shared_ptr<NEFilterSocketFlow> object;
        uint64_t in, out;
    };
    std::vector<Closed> closed;
    {
        Flusher flusher;
        std::lock_guard<Mutex> lk(m_);
        // The socket that started the connection sends in the original direction; the one that
        // accepted it sends in the reply direction (whose source is its own, translated address).
        const Tuple* sides[2] = {&original, &reply};
        for (int i = 0; i < 2; ++i) {
            SocketKey key;
            key.family = sides[i]->family;
            key.protocol = sides[i]->protocol;
            key.local = sides[i]->src;
            key.remote = sides[i]->dst;
            key.localPort = sides[i]->sport;
            key.remotePort = sides[i]->dport;
            auto it = flows_.find(key);
            if (it == flows_.end())
                continue;
            FlowPtr f = it->second;
            if (!f->admitted)
                continue;
            if (connection && f->connection && *connection != *f->connection) {
                ++counters_.otherEnds;
                continue;
            }
            if (f->object && f->report) {
                const uint64_t sent = i == 0 ? originalBytes : replyBytes;
                const uint64_t received = i == 0 ? replyBytes : originalBytes;
                closed.push_back({f->object, received, sent});
            }
            remove(f, true);
        }
        counters_.closed += closed.size();
    }
    auto provider = source_.provider();
    if (!provider)
        return;
    for (auto& c : closed) {
        NEFilterReport r;
        r.flow = c.object;
        r.event = NEFilterReportEventFlowClosed;
        r.bytesInboundCount = c.in;
        r.bytesOutboundCount = c.out;
        provider->handleReport(r);
    }
}

} // namespace ne
