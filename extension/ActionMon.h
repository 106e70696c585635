#pragma once
// The service's single activity monitor: owns one monitor client, starts it with every event type
// of the four event classes, and hands each record, copied once, to its delegates in the order in
// which they were attached.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OCVetra.h"
#include "Weak.h"

class ActionMonDelegate {
  public:
    virtual ~ActionMonDelegate() = default;
    // One record, read during the call only.
    virtual void receive(const uvetra_moninfo& info) = 0;
};

class ActionMon : public OCVetraDelegate, public std::enable_shared_from_this<ActionMon> {
  public:
    static ActionMon& shared();
    static std::shared_ptr<ActionMon> sharedPtr();

    ActionMon();
    ~ActionMon() override;

    void start();
    // Hands four zero masks to the client and marks the monitor paused; the masks of the last start
    // stay as they were.
    void pause();
    void onReceive(const uvetra_moninfo* info) override;

    void addDelegate(const std::shared_ptr<ActionMonDelegate>& delegate);
    std::vector<uint64_t> actmsks() const;

    std::atomic<bool> monPause{false};
    const std::shared_ptr<OCVetra> ocMon;

  private:
    mutable std::mutex lock_; // serialises start and pause, and guards the masks
    // Taken by the worker for each record, so never held while the library is called.
    mutable std::mutex delegatesLock_;
    std::vector<Weak<ActionMonDelegate>> delegates_;
    std::vector<uint64_t> actmsks_{0, 0, 0};
};
