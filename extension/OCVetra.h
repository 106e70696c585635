#pragma once
// One monitor client of the activity monitor library: initialises the library once per process,
// creates the client with zero masks, hands it masks, and passes every record it receives to its
// delegate. Creation, mask changes and release are serialised on the object, so that two connection
// queues that overlap (an app reconnecting while its old connection is torn down) can never make two
// clients.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Error.h"
#include "uvetra.h"

class OCVetraDelegate {
  public:
    virtual ~OCVetraDelegate() = default;
    // The record belongs to the library and is valid only during the call.
    virtual void onReceive(const uvetra_moninfo* info) = 0;
};

class OCVetra {
  public:
    OCVetra() = default;
    ~OCVetra();
    OCVetra(const OCVetra&) = delete;
    OCVetra& operator=(const OCVetra&) = delete;

    // Probes the event source and initialises the library when it is not yet initialised.
    static std::optional<ns::Error> uvetra_init();

    bool create();
    int32_t amlnt();
    bool updateMasks(const uint64_t* masks);
    void destroy();

    std::shared_ptr<OCVetraDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<OCVetraDelegate>& delegate);
    std::optional<ns::Error> error() const;
    void setError(std::optional<ns::Error> error);
    // Whether a client exists.
    bool hasClient() const;

    // Test seams: the probe and the library's initialisation, replaceable so that their failures can
    // be shown; null restores the real calls.
    static void setProbeForTesting(int32_t (*probe)());
    static void setInitForTesting(int32_t (*init)());
    // Forgets the stored initialisation result (tests only).
    static void resetInitResultForTesting();

  private:
    friend int monitor_event_callback(const uvetra_moninfo* info, void* context, unsigned act);
    int32_t amlntLocked();

    mutable std::recursive_mutex lock_; // serialises the client's life and the error
    uvetra_amclnt* amclnt_ = nullptr;
    std::optional<ns::Error> error_;

    mutable std::mutex delegateLock_; // never held while the library is called
    std::weak_ptr<OCVetraDelegate> delegate_;
};

// The client callback handed to the library; the context is the OCVetra.
int monitor_event_callback(const uvetra_moninfo* info, void* context, unsigned act);
