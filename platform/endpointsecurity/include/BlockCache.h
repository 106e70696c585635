#pragma once
// Released memory blocks of one size, kept for reuse up to a bound, so that a steady stream of
// events does not go through the system allocator for each one. Events are mostly made on one
// thread and released on another: each thread keeps a few blocks of its own and moves them to or
// from the shared list in groups, so that the two threads rarely meet on its lock.
//
// A cache may also keep what a burst needs: beyond the steady bound, up to a larger one, blocks
// are then made in slabs that stay between bursts, and a slab goes back to the allocator only once
// none of its blocks is in use and no more than the steady bound was in use for a quiet period.
// Memory given back to the system and taken again costs a page fault per page at the next burst.
//
// A cache must outlive every thread that uses it: make it once and never destroy it, or destroy it
// only after those threads have ended (the process's first thread ends before its static objects go).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

class BlockCache {
  public:
    // Blocks of `size` bytes (at least a pointer's), at most `kept` of them kept in all; 0 keeps
    // none (every block goes back to the allocator, so that memory checkers see each use).
    BlockCache(size_t size, size_t kept,
               void* (*allocate)(size_t) = &std::malloc, void (*release)(void*) = &std::free)
        : BlockCache(size, kept, 0, std::chrono::milliseconds(0), allocate, release) {}
    // As above, and for bursts up to `most` blocks in all (more than `kept`) made in slabs and kept
    // until no more than `kept` were in use for `quiet`. Blocks beyond `most` go back when released.
    // The slabs that hold the `kept` blocks are always allowed, whatever `most` says.
    BlockCache(size_t size, size_t kept, size_t most, std::chrono::milliseconds quiet,
               void* (*allocate)(size_t) = &std::malloc, void (*release)(void*) = &std::free)
        : size_(size < sizeof(void*) ? sizeof(void*) : size), kept_(kept), allocate_(allocate),
          release_(release), quietNs_(static_cast<int64_t>(std::chrono::nanoseconds(quiet).count())),
          stride_((size_ + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                  alignof(std::max_align_t)),
          slabBlocks_(std::max<size_t>(1, kSlabBytes / stride_)),
          keptSlabs_((kept_ + slabBlocks_ - 1) / slabBlocks_),
          most_(kept && most > kept ? std::max(most, (keptSlabs_ + 1) * slabBlocks_) : 0) {}
    // Gives back what the shared list holds (the threads that used it have ended, or given theirs).
    // A slab goes only when all its blocks are back; otherwise it is left as it is.
    ~BlockCache() {
        std::vector<size_t> free;
        try {
            free.assign(slabs_.size(), 0);
        } catch (const std::bad_alloc&) {
            return; // memory is short: what the cache holds stays where it is
        }
        Stash single;
        while (shared_.head) {
            void* block = shared_.pop();
            size_t slab = slabOf(block);
            if (slab == kNoSlab)
                single.push(block);
            else
                ++free[slab];
        }
        while (single.head)
            release_(single.pop());
        for (size_t i = 0; i < slabs_.size(); ++i)
            if (free[i] == slabBlocks_)
                release_(slabs_[i]);
    }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    size_t size() const { return size_; }

    // An uninitialised block; null when memory is exhausted.
    void* take() {
        if (kept_ == 0)
            return allocate_(size_);
        Stash* s = stash();
        if (!s || !s->head) {
            std::vector<void*> idle;
            void* single = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (most_) {
                    if (!shared_.head && made() + slabBlocks_ <= most_)
                        makeSlabLocked();
                    lookAtUseLocked(idle);
                }
                if (!s)
                    single = shared_.head ? shared_.pop() : nullptr;
                else
                    for (size_t i = 0; i < kGroup && shared_.head; ++i)
                        s->push(shared_.pop());
            }
            for (void* slab : idle)
                release_(slab);
            if (!s)
                return single ? single : allocate_(size_);
        }
        if (s->head)
            return s->pop();
        return allocate_(size_);
    }

    void give(void* block) {
        if (!block)
            return;
        if (kept_ == 0) {
            release_(block);
            return;
        }
        Stash one;
        Stash* s = stash();
        if (!s)
            s = &one; // a thread with more caches than stashes: straight to the shared list
        s->push(block);
        if (s == &one || s->count >= 2 * kGroup)
            spill(*s, s == &one ? 1 : kGroup);
    }

    // Gives back the slabs kept for bursts once bursts have stopped for the quiet period, also when
    // no block is taken or given any more (a caller's timer calls this now and then).
    void trim() {
        if (!most_)
            return;
        std::vector<void*> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lookAtUseLocked(idle);
        }
        for (void* slab : idle)
            release_(slab);
    }

    // Blocks the cache holds memory for in slabs (kept for bursts), in use or not.
    size_t slabbed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return made();
    }

  private:
    static constexpr size_t kGroup = 32;
    static constexpr size_t kCachesPerThread = 4;
    static constexpr size_t kSlabBytes = size_t(256) << 10;
    static constexpr size_t kNoSlab = ~size_t(0);

    struct Stash {
        void* head = nullptr;
        size_t count = 0;
        void push(void* block) {
            *static_cast<void**>(block) = head;
            head = block;
            ++count;
        }
        void* pop() {
            void* block = head;
            head = *static_cast<void**>(block);
            --count;
            return block;
        }
    };

    // A thread's stashes, one per cache it used; given back when the thread ends.
    struct ThreadStashes {
        BlockCache* owner[kCachesPerThread] = {};
        Stash stash[kCachesPerThread];
        ~ThreadStashes() {
            for (size_t i = 0; i < kCachesPerThread; ++i)
                if (owner[i])
                    owner[i]->spill(stash[i], stash[i].count);
        }
    };

    // This thread's stash for the cache; null when the thread has one for as many caches as it can.
    Stash* stash() {
        thread_local ThreadStashes stashes;
        for (size_t i = 0; i < kCachesPerThread; ++i) {
            if (stashes.owner[i] == this)
                return &stashes.stash[i];
            if (!stashes.owner[i]) {
                stashes.owner[i] = this;
                return &stashes.stash[i];
            }
        }
        return nullptr;
    }

    // Moves `count` blocks of a stash to the shared list; what is beyond the bound is released.
    // Blocks of a slab always stay: their slab goes as a whole.
    void spill(Stash& s, size_t count) {
        Stash extra;
        std::vector<void*> idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count && s.head; ++i) {
                if (most_ ? slabOf(s.head) != kNoSlab : shared_.count < kept_)
                    shared_.push(s.pop());
                else
                    extra.push(s.pop());
            }
            if (most_)
                lookAtUseLocked(idle);
        }
        while (extra.head)
            release_(extra.pop());
        for (void* slab : idle)
            release_(slab);
    }

    size_t made() const { return slabs_.size() * slabBlocks_; }

    // The slab holding a block (an index into slabs_), or kNoSlab. Caller holds mutex_.
    size_t slabOf(const void* block) const {
        const uintptr_t p = reinterpret_cast<uintptr_t>(block);
        auto at = std::upper_bound(slabs_.begin(), slabs_.end(), p,
                                   [](uintptr_t q, char* slab) { return q < reinterpret_cast<uintptr_t>(slab); });
        if (at == slabs_.begin())
            return kNoSlab;
        --at;
        return p < reinterpret_cast<uintptr_t>(*at) + slabBlocks_ * stride_ ? static_cast<size_t>(at - slabs_.begin())
                                                                            : kNoSlab;
    }

    // A new slab, its blocks on the shared list; none when memory is short. Caller holds mutex_.
    void makeSlabLocked() {
        try {
            slabs_.reserve(slabs_.size() + 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        char* slab = static_cast<char*>(allocate_(slabBlocks_ * stride_));
        if (!slab)
            return;
        slabs_.insert(std::upper_bound(slabs_.begin(), slabs_.end(), slab,
                                       [](char* a, char* b) { return std::less<char*>()(a, b); }),
                      slab);
        for (size_t i = slabBlocks_; i-- > 0;)
            shared_.push(slab + i * stride_);
        busyNs_ = nowNs();
    }

    static int64_t nowNs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    // While slabs beyond the steady bound exist: notes when more than `kept` blocks are in use, and
    // after a quiet period takes the slabs none of whose blocks is in use off the list, into `idle`
    // (released by the caller, outside the lock). Caller holds mutex_. Runs where a block is freed, so
    // it never throws: when memory is short it changes nothing and looks again the next time.
    void lookAtUseLocked(std::vector<void*>& idle) noexcept {
        if (slabs_.size() <= keptSlabs_)
            return;
        int64_t now = nowNs();
        size_t free = shared_.count;
        if (made() > free + kept_) {
            busyNs_ = now;
            return;
        }
        if (now - busyNs_ < quietNs_)
            return;
        // All memory this needs is taken before anything changes.
        std::vector<size_t> freeIn;
        std::vector<bool> goes;
        std::vector<char*> left;
        try {
            freeIn.assign(slabs_.size(), 0);
            goes.assign(slabs_.size(), false);
            left.reserve(slabs_.size());
            idle.reserve(idle.size() + slabs_.size());
        } catch (const std::bad_alloc&) {
            return;
        }
        busyNs_ = now; // looked once a quiet period, whether or not a slab could go
        for (void* b = shared_.head; b; b = *static_cast<void**>(b))
            if (size_t slab = slabOf(b); slab != kNoSlab)
                ++freeIn[slab];
        size_t staying = slabs_.size();
        for (size_t i = slabs_.size(); i-- > 0 && staying > keptSlabs_;) {
            if (freeIn[i] == slabBlocks_) {
                goes[i] = true;
                --staying;
            }
        }
        if (staying == slabs_.size())
            return;
        Stash kept;
        while (shared_.head) {
            void* b = shared_.pop();
            size_t slab = slabOf(b);
            if (slab == kNoSlab || !goes[slab])
                kept.push(b);
        }
        shared_ = kept;
        for (size_t i = 0; i < slabs_.size(); ++i) {
            if (goes[i])
                idle.push_back(slabs_[i]);
            else
                left.push_back(slabs_[i]);
        }
        slabs_.swap(left);
    }

    const size_t size_;
    const size_t kept_;
    void* (*allocate_)(size_t);
    void (*release_)(void*);
    const int64_t quietNs_;
    const size_t stride_;     // a block's room in a slab
    const size_t slabBlocks_; // blocks per slab
    const size_t keptSlabs_;  // slabs that stay however quiet it is (they hold `kept` blocks)
    const size_t most_;       // 0: no slabs, blocks beyond `kept` go back at once
    mutable std::mutex mutex_;
    Stash shared_;
    std::vector<char*> slabs_; // in address order
    int64_t busyNs_ = 0;        // last time more than `kept` blocks were in use
};
