#pragma once
// Where EndpointSecurity clients get their messages from and where their answers go.

#include "EndpointSecurity.h"

#include <mutex>
#include <set>
#include <vector>

struct EsResponse {
    bool isFlags = false;                           // answered with es_respond_flags_result
    es_auth_result_t result = ES_AUTH_RESULT_ALLOW; // es_respond_auth_result
    uint32_t flags = 0;                             // es_respond_flags_result
    bool cache = false;
};

class EsBackend;

// One client: its handler and the backend that feeds it. Backends call deliver(), which runs the
// handler for one message at a time.
struct es_client_t {
    es_handler_block_t handler;
    EsBackend* backend = nullptr;
    std::mutex deliveryMutex;
    std::mutex subscriptionMutex;
    std::set<es_event_type_t> subscribed;
    es_burst_block_t burst; // under deliveryMutex
    bool inBurst = false;   // under deliveryMutex: told that a run began, not yet that it ended

    void deliver(const es_message_t* message) {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        handler(this, message);
    }
    // A run of messages from one thread: each begin is followed by an end on the same thread.
    void beginBurst() {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        if (burst && !inBurst) {
            inBurst = true;
            burst(this, true);
        }
    }
    void endBurst() {
        std::lock_guard<std::mutex> lock(deliveryMutex);
        if (inBurst) {
            inBurst = false;
            burst(this, false);
        }
    }
};

// A run of messages that a backend delivers from one thread: the clients are told where it begins
// when this is made and where it ends when it goes, so that what they do per message can be done
// once per run.
class EsRun {
  public:
    explicit EsRun(const std::vector<es_client_t*>& clients) : clients_(clients) {
        for (es_client_t* client : clients_)
            client->beginBurst();
    }
    ~EsRun() {
        for (es_client_t* client : clients_)
            client->endBurst();
    }
    EsRun(const EsRun&) = delete;
    EsRun& operator=(const EsRun&) = delete;

  private:
    const std::vector<es_client_t*>& clients_;
};

class EsBackend {
  public:
    virtual ~EsBackend() = default;
    // A new client; anything but success refuses it.
    virtual es_new_client_result_t attach(es_client_t* client) = 0;
    // The client is being deleted; no message may reach it after this returns.
    virtual void detach(es_client_t* client) = 0;
    // The client's whole subscription after a change.
    virtual es_return_t subscribe(es_client_t* client, const std::set<es_event_type_t>& events) = 0;
    virtual void mutePathPrefix(es_client_t* client, const std::string& prefix) = 0;
    virtual es_respond_result_t respond(es_client_t* client, const es_message_t* message,
                                        const EsResponse& response) = 0;
    // A copy that outlives the handler call, or null when none can be made.
    virtual es_message_t* copy(const es_message_t* message) = 0;
    // es_flush(). This one is for a backend that delivers each message on the thread that makes its event:
    // a delivery under way is waited for, and nothing is lost unseen.
    virtual bool flush(es_client_t* client, std::chrono::steady_clock::time_point deadline, uint64_t* lost);

    // The backend that new clients use; null restores the injectable feed.
    static void install(EsBackend* backend);
    static EsBackend& current();
    // Gives the memory kept for bursts of messages back once bursts have stopped for a while; a
    // backend calls it now and then while it waits, so that it goes also when no events come.
    static void trimMessageMemory();
};
