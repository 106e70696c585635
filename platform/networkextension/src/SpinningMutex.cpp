#include "networkextension/SpinningMutex.h"

#include <chrono>

namespace ne {

namespace {

// How long a thread tries before it sleeps: longer than the sections that the mutex guards, unless
// their holder lost its processor.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

SpinningMutex::SpinningMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

SpinningMutex::~SpinningMutex() {
    pthread_mutex_destroy(&m_);
}

void SpinningMutex::lock() {
    if (try_lock())
        return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        relax();
        if (try_lock())
            return;
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            break;
    }
    pthread_mutex_lock(&m_);
}

} // namespace ne
