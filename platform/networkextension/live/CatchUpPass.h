#pragma once
// Passes over a source of events that several threads each need read up to the moment they ask:
// what the source held when a thread asked must have been handed on before that thread goes on
// (conntrack's ends before the packet that a reader received). A pass that began after the thread
// asked, and has ended, does that as well as one of the thread's own: threads that come while a pass
// runs share the next one instead of running one each, one after the other.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "networkextension/SpinningMutex.h"

namespace ne {

class CatchUpPass {
  public:
    // Runs `pass`, which reads the source until it finds it empty and hands on what it read, unless a
    // pass that began after this call has ended when this caller's turn comes.
    template <class Pass>
    void run(Pass&& pass) {
        // Both counts are read-modify-writes, so that a pass numbered after this call comes after it
        // in every respect, its reading of the source included.
        const uint64_t needed = begun_.fetch_add(0, std::memory_order_acq_rel) + 1;
        std::lock_guard<SpinningMutex> lk(m_);
        if (ended_ >= needed)
            return;
        const uint64_t number = begun_.fetch_add(1, std::memory_order_acq_rel) + 1;
        pass();
        ended_ = number; // not when the pass threw: the next caller then reads for itself
    }

  private:
    SpinningMutex m_;
    std::atomic<uint64_t> begun_{0};
    uint64_t ended_ = 0; // with m_
};

} // namespace ne
