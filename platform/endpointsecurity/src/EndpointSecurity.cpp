/*
 * Implements the es_* client calls on top of a replaceable backend. A client is bound at creation
 * to the backend that is current then, the installed one or else the shared EsEventFeed, and its
 * later calls go to that same backend after their arguments are checked. The client keeps its own
 * set of subscribed types under subscriptionMutex, and the backend is handed the complete set at
 * each change. Messages take their memory from a shared block cache through the class's own new
 * and delete, so whoever frees one gives its block back there.
 */
#include "EndpointSecurity.h"
#include "BlockCache.h"
#include "EsBackend.h"
#include "EsEventFeed.h"

#include <atomic>
#include <chrono>
#include <new>

namespace {
std::atomic<EsBackend*> installedBackend{nullptr};

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMessagesKept = 0; // every message goes back, so that a stale use is caught
#else
constexpr size_t kMessagesKept = 8192;
#endif
// A burst may put as many messages in flight as a backend queues (the live one: twice 65,536) and
// a delivery run more. Their memory stays until bursts have stopped for a while, so that the next
// burst does not fault the same pages in again.
constexpr size_t kMessagesForBursts = 2 * 65536 + 8192;
constexpr std::chrono::milliseconds kBurstsOver{10000};
// Never destroyed: messages may be freed while the process exits.
BlockCache& messageBlocks =
    *new BlockCache(sizeof(es_message_t), kMessagesKept, kMessagesForBursts, kBurstsOver);
} // namespace

// A request larger than a block, as a derived type could make, fails like an empty cache does. It
// must throw, since a plain new expression does not check for null before constructing.
void* es_message_t::operator new(size_t size) {
    void* block = size <= messageBlocks.size() ? messageBlocks.take() : nullptr;
    if (!block)
        throw std::bad_alloc();
    return block;
}

void es_message_t::operator delete(void* block) {
    messageBlocks.give(block);
}

// Clients made earlier keep the backend they were attached to. Null brings back the shared feed.
// The pointer is not owned, so the backend must outlive its clients.
void EsBackend::install(EsBackend* backend) {
    installedBackend.store(backend);
}

void EsBackend::trimMessageMemory() {
    messageBlocks.trim();
}

EsBackend& EsBackend::current() {
    EsBackend* backend = installedBackend.load();
    return backend ? *backend : EsEventFeed::shared();
}

// Word 5 of the token carries the pid; audit_token_for_pid writes the same word and leaves the
// others zero.
pid_t audit_token_to_pid(audit_token_t token) {
    return static_cast<pid_t>(token.val[5]);
}

audit_token_t audit_token_for_pid(pid_t pid) {
    audit_token_t token{};
    token.val[5] = static_cast<uint32_t>(pid);
    return token;
}

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
    if (!client || !handler)
        return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    auto* created = new es_client_t();
    // Handler and backend are set before attach, so the backend never sees a half-filled client.
    // The caller's pointer is written only on success.
    created->handler = std::move(handler);
    created->backend = &EsBackend::current();
    es_new_client_result_t result = created->backend->attach(created);
    if (result != ES_NEW_CLIENT_RESULT_SUCCESS) {
        delete created;
        return result;
    }
    *client = created;
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_return_t es_delete_client(es_client_t* client) {
    if (!client)
        return ES_RETURN_ERROR;
    // Detach comes first: the backend must let go of the pointer before its memory goes. The
    // feed's detach waits for a delivery in progress.
    client->backend->detach(client);
    delete client;
    return ES_RETURN_SUCCESS;
}

es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count) {
    if (!client || (count && !events))
        return ES_RETURN_ERROR;
    // A subscription adds to what the client already has; unsubscribe-all clears it.
    std::lock_guard<std::mutex> lock(client->subscriptionMutex);
    // The backend replaces its set, so it gets the union: a client with OPEN that adds CLOSE sends
    // both. The lock is held across the backend call, so that two concurrent changes reach the
    // backend in the order in which they are recorded.
    std::set<es_event_type_t> wanted = client->subscribed;
    wanted.insert(events, events + count);
    es_return_t result = client->backend->subscribe(client, wanted);
    // A refusal leaves the client with no subscriptions, not with its former ones; the caller has
    // to subscribe to everything again.
    client->subscribed = result == ES_RETURN_SUCCESS ? wanted : std::set<es_event_type_t>{};
    return result;
}

es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events, uint32_t count) {
    if (!client || (count && !events))
        return ES_RETURN_ERROR;
    std::lock_guard<std::mutex> lock(client->subscriptionMutex);
    std::set<es_event_type_t> wanted = client->subscribed;
    // Types that were not subscribed are ignored, but the backend is still told the resulting set.
    for (uint32_t i = 0; i < count; ++i)
        wanted.erase(events[i]);
    es_return_t result = client->backend->subscribe(client, wanted);
    client->subscribed = result == ES_RETURN_SUCCESS ? wanted : std::set<es_event_type_t>{};
    return result;
}

es_return_t es_unsubscribe_all(es_client_t* client) {
    if (!client)
        return ES_RETURN_ERROR;
    std::lock_guard<std::mutex> lock(client->subscriptionMutex);
    // Cleared before the backend is asked, so the record is empty whatever it answers.
    client->subscribed.clear();
    return client->backend->subscribe(client, {});
}

es_return_t es_mute_path_prefix(es_client_t* client, const char* path_prefix) {
    if (!client || !path_prefix)
        return ES_RETURN_ERROR;
    // Prefixes add up, and success says only that the arguments were valid.
    client->backend->mutePathPrefix(client, path_prefix);
    return ES_RETURN_SUCCESS;
}

es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache) {
    if (!client || !message)
        return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    EsResponse response;
    response.result = result;
    response.cache = cache;
    return client->backend->respond(client, message, response);
}

es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorized_flags, bool cache) {
    if (!client || !message)
        return ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    EsResponse response;
    // Marks the answer as a set of allowed flags; es_respond_auth_result fills in result instead.
    response.isFlags = true;
    response.flags = authorized_flags;
    response.cache = cache;
    return client->backend->respond(client, message, response);
}

es_message_t* es_copy_message(const es_message_t* message) {
    if (!message)
        return nullptr;
    // No client is passed, so the backend current now makes the copy, even if another one
    // delivered the message. The result can be null, as when the feed was told to fail copies.
    return EsBackend::current().copy(message);
}

es_message_t* es_new_notify_message(es_event_type_t type, pid_t pid) {
    auto* msg = new es_message_t();
    msg->action_type = ES_ACTION_TYPE_NOTIFY;
    msg->event_type = type;
    // Only the token of the process is filled in here; a mute goes by the executable's path, which
    // the caller has to add.
    msg->process.audit_token = audit_token_for_pid(pid);
    clock_gettime(CLOCK_REALTIME, &msg->time);
    return msg;
}

void es_free_message(es_message_t* message) {
    delete message;
}

es_return_t es_set_burst_handler(es_client_t* client, es_burst_block_t handler) {
    if (!client)
        return ES_RETURN_ERROR;
    // Keeps the handler from being replaced while a delivery that holds this mutex is running.
    std::lock_guard<std::mutex> lock(client->deliveryMutex);
    client->burst = std::move(handler);
    return ES_RETURN_SUCCESS;
}

bool EsBackend::flush(es_client_t* client, std::chrono::steady_clock::time_point, uint64_t*) {
    // For a backend without a queue, getting the mutex means that the delivery under way has
    // ended. The deadline is not looked at, and the lost count is left unwritten.
    std::lock_guard<std::mutex> lock(client->deliveryMutex);
    return true;
}

bool es_flush(es_client_t* client, std::chrono::steady_clock::time_point deadline, uint64_t* lost) {
    return client && client->backend->flush(client, deadline, lost);
}
