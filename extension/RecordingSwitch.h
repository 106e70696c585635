#pragma once
// Switches the recording of the registered app on and off, one request at a time on a queue of its own, so
// that no connection's queue waits for it. A stop is answered once the records of the events that the
// kernel's sources had delivered before it have gone to the app (the library's flush brings them into the
// budget; the budget sends them, then the recording's final count of lost records, then the answer), and
// within kStopLimit whatever the backlog or the app: what cannot go by then is counted as lost. A start that
// follows a stop waits for that answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "dispatch/Queue.h"

class RecordingSwitch {
  public:
    using Clock = std::chrono::steady_clock;
    // The longest a stop goes unanswered (its last messages may then still wait for room in the link).
    static constexpr std::chrono::seconds kStopLimit{3};
    // How long records still on their way when a stop was answered are looked for afterwards (each is counted
    // as lost as it comes).
    static constexpr std::chrono::seconds kLateLimit{30};

    static RecordingSwitch& shared();

    // Runs `request` on the switch's queue, once the requests before it are answered.
    void run(std::function<void()> request);
    // The body of a stop, on the queue: `answer` runs once the recording's records and its final count went.
    void stop(std::function<void()> answer);
    // A start, on the queue, before recording is switched on: a stop's search for late records ends.
    void starting();

  private:
    RecordingSwitch();
    // Waits for the library to deliver every record of the events before the call; false when `deadline`
    // passed first.
    static bool flush(Clock::time_point deadline);

    const dispatch::QueuePtr queue_;
    std::mutex lock_;
    uint64_t starts_ = 0; // under lock_
};
