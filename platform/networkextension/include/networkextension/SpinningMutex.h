#pragma once
// A mutex for the short sections that the flow source's readers share: a thread that finds it taken
// tries again for a while before it sleeps. The sections take a few microseconds, while a sleep and
// the wake-up after it cost far more, most of all in a virtual machine (and every reader that sleeps
// holds up the connection it reads).

#include <pthread.h>

namespace ne {

class SpinningMutex {
  public:
    SpinningMutex();
    ~SpinningMutex();
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock();
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

} // namespace ne
