#pragma once
// The injectable message source: tests push typed messages, which reach every client that is
// subscribed to the message's event type and has not muted the acting executable's path.
// Answers to AUTH messages are kept by sequence number.

#include "EsBackend.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <vector>

class EsEventFeed : public EsBackend {
  public:
    static EsEventFeed& shared();

    // Delivers the message on the calling thread; returns how many clients handled it.
    // A zero seq_num is replaced by the next sequence number, which is stored back.
    int push(es_message_t& message);
    int push(es_message_t&& message) { return push(message); }
    // Delivers the messages as one run on the calling thread: the clients are told where it begins
    // and ends, as a backend that delivers in runs tells them.
    void pushRun(std::vector<es_message_t>& messages);

    std::optional<EsResponse> response(uint64_t seqNum) const;
    std::optional<EsResponse> waitResponse(uint64_t seqNum, std::chrono::milliseconds timeout) const;

    // Subscription and muted prefixes of the live clients, united.
    std::set<es_event_type_t> subscriptions() const;
    std::vector<std::string> mutedPrefixes() const;
    int clientCount() const;

    // Failure injection.
    void setNewClientResult(es_new_client_result_t result);
    void setSubscribeResult(es_return_t result);
    void setCopyFails(bool fails);
    // Back to the defaults, forgetting answers (clients stay attached).
    void reset();

    es_new_client_result_t attach(es_client_t* client) override;
    void detach(es_client_t* client) override;
    es_return_t subscribe(es_client_t* client, const std::set<es_event_type_t>& events) override;
    void mutePathPrefix(es_client_t* client, const std::string& prefix) override;
    es_respond_result_t respond(es_client_t* client, const es_message_t* message,
                                const EsResponse& response) override;
    es_message_t* copy(const es_message_t* message) override;

  private:
    struct ClientState {
        std::set<es_event_type_t> events;
        std::vector<std::string> muted;
    };

    EsEventFeed() = default;

    // Held while a message is delivered, so that detach() waits for running handlers.
    std::mutex deliveryMutex_;
    mutable std::mutex stateMutex_;
    mutable std::condition_variable responded_;
    std::map<es_client_t*, ClientState> clients_;
    std::vector<es_client_t*> targets_;
    std::map<uint64_t, EsResponse> responses_;
    uint64_t nextSeq_ = 1;
    es_new_client_result_t newClientResult_ = ES_NEW_CLIENT_RESULT_SUCCESS;
    es_return_t subscribeResult_ = ES_RETURN_SUCCESS;
    bool copyFails_ = false;
};
