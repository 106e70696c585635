/*
 * Ties the life of one library client to one object and turns negative library results into stored
 * errors. create() runs the process-wide initialisation, then amlntLocked() makes a client with
 * zero masks, updateMasks() gives it the wanted ones, and destroy() or a failed mask change
 * releases it. lock_ guards amclnt_ and error_ together, and a stored error makes updateMasks()
 * refuse until it is cleared. Records arrive through monitor_event_callback, which takes only
 * delegateLock_ and so does not wait for a client call in progress.
 */
#include "OCVetra.h"

#include <atomic>

#include "OCUtil.h"

namespace {

std::mutex initLock;
int32_t initResult = -1; // the last result of uvetra_init, shared by every client
std::atomic<int32_t (*)()> probeFn{nullptr};
std::atomic<int32_t (*)()> initFn{nullptr};

ns::Error uvetraError(const char* domain, int64_t code, const char* message, const char* function) {
    ns::Error e;
    e.domain = domain;
    e.code = code;
    e.userInfo["message"] = std::string(message);
    e.userInfo["function"] = std::string(function);
    return e;
}

ns::Error masksError(int32_t result) {
    return uvetraError("uvetra", result, "failed to set broadcast masks",
                       "uvetra_amclnt_set_broadcast_masks");
}

} // namespace

int monitor_event_callback(const uvetra_moninfo* info, void* context, unsigned) {
    auto* self = static_cast<OCVetra*>(context);
    if (!self)
        return 0;
    // The shared_ptr keeps the delegate alive through onReceive even if its owner lets go
    // meanwhile; with no delegate left the record is dropped.
    if (auto d = self->delegate())
        d->onReceive(info);
    return 0;
}

OCVetra::~OCVetra() {
    destroy();
}

void OCVetra::setProbeForTesting(int32_t (*probe)()) {
    probeFn.store(probe);
}
void OCVetra::setInitForTesting(int32_t (*init)()) {
    initFn.store(init);
}
void OCVetra::resetInitResultForTesting() {
    std::lock_guard<std::mutex> lk(initLock);
    initResult = -1;
}

std::optional<ns::Error> OCVetra::uvetra_init() {
    auto probe = probeFn.load();
    const int32_t r = probe ? probe() : OCUtil::tryNewEsClient();
    if (r != 0)
        return uvetraError("EndpointSecurity.es_new_client_result_t", r, "tryNewEsClient", "es_new_client");
    // The probe has run before this lock and runs on every call; only the library's result is
    // remembered. Starting from -1, an init that returns 0 is stored and later calls skip it,
    // while a negative result is tried again next time.
    std::lock_guard<std::mutex> lk(initLock);
    if (initResult < 0) {
        auto init = initFn.load();
        initResult = init ? init() : ::uvetra_init();
    }
    if (initResult < 0)
        return uvetraError("uvetra", initResult, "uvetra initialization failure", "uvetra_init");
    return std::nullopt;
}

bool OCVetra::create() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (auto e = uvetra_init()) {
        error_ = std::move(e);
        return false;
    }
    // An existing client is kept with the masks it has; only the stored error is cleared, so
    // updateMasks() works again.
    error_.reset();
    if (!amclnt_)
        return amlntLocked() >= 0;
    return true;
}

int32_t OCVetra::amlnt() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return amlntLocked();
}

int32_t OCVetra::amlntLocked() {
    if (amclnt_) {
        // Never two clients for one object: the old one goes before a new one is made.
        uvetra_amclnt_destroy(amclnt_);
        amclnt_ = nullptr;
    }
    uvetra_amclnt* handle = nullptr;
    int32_t r = uvetra_amclnt_creat(&handle, monitor_event_callback, this);
    if (r < 0) {
        error_ = uvetraError("uvetra", r, "failed to create amclnt", "uvetra_amclnt_creat");
        return r;
    }
    error_.reset();
    const uint64_t zero[MT_maximum] = {0, 0, 0, 0};
    // The handle stays local until its masks are set, so a failure here leaves amclnt_ null and
    // hasClient() false.
    r = uvetra_amclnt_set_broadcast_masks(handle, zero);
    if (r < 0) {
        error_ = masksError(r);
        uvetra_amclnt_destroy(handle);
        return r;
    }
    error_.reset();
    amclnt_ = handle;
    return r;
}

bool OCVetra::updateMasks(const uint64_t* masks) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (error_ || !amclnt_ || !masks)
        return false;
    int32_t r = uvetra_amclnt_set_broadcast_masks(amclnt_, masks);
    if (r >= 0) {
        error_.reset();
        return true;
    }
    // A client that refused its masks is not kept: later calls return false until create() or
    // amlnt() makes a new one.
    error_ = masksError(r);
    uvetra_amclnt_destroy(amclnt_);
    amclnt_ = nullptr;
    return false;
}

void OCVetra::destroy() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    if (amclnt_) {
        uvetra_amclnt_destroy(amclnt_);
        amclnt_ = nullptr;
    }
}

std::shared_ptr<OCVetraDelegate> OCVetra::delegate() const {
    std::lock_guard<std::mutex> lk(delegateLock_);
    return delegate_.lock();
}

void OCVetra::setDelegate(const std::shared_ptr<OCVetraDelegate>& delegate) {
    std::lock_guard<std::mutex> lk(delegateLock_);
    delegate_ = delegate;
}

std::optional<ns::Error> OCVetra::error() const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return error_;
}

void OCVetra::setError(std::optional<ns::Error> error) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    error_ = std::move(error);
}

bool OCVetra::hasClient() const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return amclnt_ != nullptr;
}
