#include "RecordingSwitch.h"

#include <future>
#include <memory>

#include "ActionBudget.h"
#include "ActionRecorder.h"
#include "uvetra.h"
#include "xpc/Connection.h"

namespace {
// The answer of a stop is due by its deadline; the messages that carry it may wait that much longer for room
// in the link (where the app reads nothing, the link ends the connection by then).
constexpr std::chrono::seconds kAnswerGrace{3};
} // namespace

RecordingSwitch& RecordingSwitch::shared() {
    static auto* s = new RecordingSwitch;
    return *s;
}

RecordingSwitch::RecordingSwitch()
    : queue_(dispatch::makeSerialQueue("cn.morvane.Tarvex.TarvexEx.recording")) {}

void RecordingSwitch::run(std::function<void()> request) {
    queue_->async(std::move(request));
}

bool RecordingSwitch::flush(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return uvetra_flush(int32_t(std::max<int64_t>(left, 0))) == UVETRA_OK;
}

void RecordingSwitch::starting() {
    std::lock_guard<std::mutex> lk(lock_);
    ++starts_;
}

void RecordingSwitch::stop(std::function<void()> answer) {
    auto& recorder = *ActionRecorder::shared();
    auto& budget = ActionBudget::shared();
    const auto deadline = Clock::now() + kStopLimit;
    const uint64_t token = budget.stopping(deadline);
    // Records still on their way to the budget go to the app with the others.
    const bool allIn = flush(deadline);
    if (allIn)
        recorder.save.store(false);
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    budget.stopped(token, !allIn, [answer = std::move(answer), answered] {
        answer();
        answered->set_value();
    });
    done.wait_until(deadline + kAnswerGrace);
    if (allIn)
        return;
    xpc::log("recording stopped before every record of it had come through the service: those still on their "
             "way are counted as lost as they come");
    uint64_t starts;
    {
        std::lock_guard<std::mutex> lk(lock_);
        starts = starts_;
    }
    // Looked for off the queue, so that a start need not wait for it.
    dispatch::globalQueue()->async([this, starts] {
        flush(Clock::now() + kLateLimit);
        std::lock_guard<std::mutex> lk(lock_);
        if (starts_ != starts)
            return; // recording started again: its start ended the count
        ActionRecorder::shared()->save.store(false);
        ActionBudget::shared().lateOver();
    });
}
