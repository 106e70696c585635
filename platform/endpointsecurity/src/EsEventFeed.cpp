/*
 * A backend inside the process: messages are pushed in by the caller and go to each attached
 * client that subscribed to their type and has not muted their executable. Answers to AUTH
 * messages are kept by sequence number, to be read or waited for. deliveryMutex_ lets one push run
 * at a time and is taken before stateMutex_, which guards the tables. stateMutex_ is released
 * before clients are called, so a handler can respond or change its subscriptions. The setters
 * make later calls fail on demand until reset().
 */
#include "EsEventFeed.h"

#include <algorithm>

EsEventFeed& EsEventFeed::shared() {
    // Allocated once and never destroyed, so clients can still use it while the process exits.
    static EsEventFeed* feed = new EsEventFeed();
    return *feed;
}

// Numbers and dates the caller's message in place where those fields are zero, and returns how
// many clients it was handed to.
int EsEventFeed::push(es_message_t& message) {
    std::lock_guard<std::mutex> delivery(deliveryMutex_);
    std::vector<es_client_t*>& targets = targets_; // reused: guarded by deliveryMutex_
    targets.clear();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A number the caller chose moves the counter past it: with nextSeq_ at 5, a message
        // numbered 9 makes the next one 10, while one numbered 3 leaves it at 5.
        if (message.seq_num == 0)
            message.seq_num = nextSeq_++;
        else
            nextSeq_ = std::max(nextSeq_, message.seq_num + 1);
        if (message.time.tv_sec == 0 && message.time.tv_nsec == 0)
            clock_gettime(CLOCK_REALTIME, &message.time);
        const std::string& exe = message.process.executable.path;
        for (auto& [client, state] : clients_) {
            if (!state.events.count(message.event_type))
                continue;
            // The comparison is of plain text, not of path components: "/usr/bi" mutes
            // "/usr/bin/ls". A path shorter than the prefix does not match, and an empty prefix
            // mutes everything.
            bool muted = std::any_of(state.muted.begin(), state.muted.end(), [&](const std::string& prefix) {
                return exe.compare(0, prefix.size(), prefix) == 0;
            });
            if (!muted)
                targets.push_back(client);
        }
    }
    // deliveryMutex_ is still held, so detach cannot remove a target before its turn. A handler
    // run inside deliver must therefore not push or detach itself.
    for (es_client_t* client : targets)
        client->deliver(&message);
    return static_cast<int>(targets.size());
}

void EsEventFeed::pushRun(std::vector<es_message_t>& messages) {
    std::vector<es_client_t*> told;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (const auto& [client, state] : clients_)
            told.push_back(client);
    }
    // Spans all the pushes below. It is given every attached client, subscribed or not, from a
    // list copied beforehand because push takes stateMutex_ itself.
    EsRun run(told);
    for (es_message_t& message : messages)
        push(message);
}

std::optional<EsResponse> EsEventFeed::response(uint64_t seqNum) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = responses_.find(seqNum);
    if (it == responses_.end())
        return std::nullopt;
    return it->second;
}

std::optional<EsResponse> EsEventFeed::waitResponse(uint64_t seqNum,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // The predicate covers an answer that came before the wait began. The table is then searched
    // again, so a timeout ends in nullopt; a found answer stays and can be read again.
    responded_.wait_for(lock, timeout, [&] { return responses_.count(seqNum) != 0; });
    auto it = responses_.find(seqNum);
    if (it == responses_.end())
        return std::nullopt;
    return it->second;
}

std::set<es_event_type_t> EsEventFeed::subscriptions() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::set<es_event_type_t> all;
    for (const auto& [client, state] : clients_)
        all.insert(state.events.begin(), state.events.end());
    return all;
}

std::vector<std::string> EsEventFeed::mutedPrefixes() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<std::string> all;
    // Prefixes of different clients are joined, repeats included; one listed here may be muted for
    // a single client only.
    for (const auto& [client, state] : clients_)
        all.insert(all.end(), state.muted.begin(), state.muted.end());
    return all;
}

int EsEventFeed::clientCount() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return static_cast<int>(clients_.size());
}

// Applies to later attach calls; clients already attached stay.
void EsEventFeed::setNewClientResult(es_new_client_result_t result) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    newClientResult_ = result;
}

void EsEventFeed::setSubscribeResult(es_return_t result) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    subscribeResult_ = result;
}

void EsEventFeed::setCopyFails(bool fails) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    copyFails_ = fails;
}

void EsEventFeed::reset() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Clients, their subscriptions and mutes, and the sequence counter stay. Messages numbered by
    // the feed after a reset thus do not reuse earlier numbers.
    responses_.clear();
    newClientResult_ = ES_NEW_CLIENT_RESULT_SUCCESS;
    subscribeResult_ = ES_RETURN_SUCCESS;
    copyFails_ = false;
}

es_new_client_result_t EsEventFeed::attach(es_client_t* client) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (newClientResult_ != ES_NEW_CLIENT_RESULT_SUCCESS)
        return newClientResult_;
    // Creates an empty state: the client receives nothing until it subscribes.
    clients_[client];
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

void EsEventFeed::detach(es_client_t* client) {
    // Taken first, in the same order as push, so the two cannot deadlock. Once this returns, no
    // push is still using the client, and es_delete_client can free it.
    std::lock_guard<std::mutex> delivery(deliveryMutex_);
    std::lock_guard<std::mutex> lock(stateMutex_);
    clients_.erase(client);
}

es_return_t EsEventFeed::subscribe(es_client_t* client, const std::set<es_event_type_t>& events) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    if (it == clients_.end())
        return ES_RETURN_ERROR;
    if (subscribeResult_ != ES_RETURN_SUCCESS) {
        // Matches es_subscribe, which also forgets its set when refused.
        it->second.events.clear();
        return subscribeResult_;
    }
    it->second.events = events;
    return ES_RETURN_SUCCESS;
}

void EsEventFeed::mutePathPrefix(es_client_t* client, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = clients_.find(client);
    if (it != clients_.end())
        it->second.muted.push_back(prefix);
}

es_respond_result_t EsEventFeed::respond(es_client_t* client, const es_message_t* message,
                                         const EsResponse& response) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!clients_.count(client))
        return ES_RESPOND_RESULT_NOT_FOUND;
    if (message->action_type != ES_ACTION_TYPE_AUTH)
        return ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    // One answer per message, not per client: emplace keeps the first, and a second client's
    // answer to the same number is a duplicate.
    if (!responses_.emplace(message->seq_num, response).second)
        return ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    responded_.notify_all();
    return ES_RESPOND_RESULT_SUCCESS;
}

es_message_t* EsEventFeed::copy(const es_message_t* message) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (copyFails_)
            return nullptr;
    }
    // The copy is the caller's, to be given back with es_free_message.
    return new es_message_t(*message);
}
