#pragma once
// The AUTH messages of the live backend that wait for their answers, each with the permission event
// it answers and its deadline. One is answered when every client that received it has allowed it,
// at once on the first deny, and allowed at its deadline; answering lets the kernel go on with the
// access and closes the event's descriptor.

#include "EndpointSecurity.h"
#include "LinuxFanotify.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

class EsPendingAuths {
  public:
    explicit EsPendingAuths(LinuxFanotify& fanotify) : fanotify_(fanotify) {}
    EsPendingAuths(const EsPendingAuths&) = delete;
    EsPendingAuths& operator=(const EsPendingAuths&) = delete;

    size_t count() const;
    // Answers a permission event that is not held.
    void answer(int fd, bool allow);
    // Holds the permission event `fd` for the message numbered `seq` until `deadline`.
    void hold(uint64_t seq, int fd, std::chrono::steady_clock::time_point deadline);
    // The held message `seq` goes to `clients` clients: false when none is to get it, for it was answered
    // already (at its deadline) or is now (allowed, as no client wants it).
    bool delivering(uint64_t seq, size_t clients);
    // A client's answer to the held message `seq`.
    es_respond_result_t respond(es_client_t* client, uint64_t seq, bool allow);
    // Allows those whose deadline has come.
    void expire();
    // Until the next deadline; -1 when nothing is held.
    int msUntilNextDeadline() const;
    // Allows every one held.
    void allowAll();

  private:
    struct Pending {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        int waiting = -1; // clients that have not answered; -1 until delivered
        std::set<es_client_t*> answered;
    };
    void answerLocked(std::map<uint64_t, Pending>::iterator it, bool allow); // caller holds mutex_

    LinuxFanotify& fanotify_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Pending> pending_;
};
