#pragma once
// Released memory blocks of one size, kept for reuse up to a bound, so that a steady stream of
// events does not go through the system allocator for each one. Events are mostly made on one
// thread and released on another: each thread keeps a few blocks of its own and moves them to or
// from the shared list in groups, so that the two threads rarely meet on its lock.
//
// A cache must outlive every thread that uses it: make it once and never destroy it, or destroy it
// only after those threads have ended (the process's first thread ends before its static objects go).

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

class BlockCache {
  public:
    // Blocks of `size` bytes (at least a pointer's), at most `kept` of them kept in all; 0 keeps
    // none (every block goes back to the allocator, so that memory checkers see each use).
    BlockCache(size_t size, size_t kept,
               void* (*allocate)(size_t) = &std::malloc, void (*release)(void*) = &std::free)
        : size_(size < sizeof(void*) ? sizeof(void*) : size), kept_(kept), allocate_(allocate),
          release_(release) {}
    // Gives back what the shared list holds (the threads that used it have ended, or given theirs).
    ~BlockCache() {
        while (shared_.head)
            release_(shared_.pop());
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
            std::lock_guard<std::mutex> lock(mutex_);
            if (!s)
                return shared_.head ? shared_.pop() : allocate_(size_);
            for (size_t i = 0; i < kGroup && shared_.head; ++i)
                s->push(shared_.pop());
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

  private:
    static constexpr size_t kGroup = 32;
    static constexpr size_t kCachesPerThread = 4;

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
    void spill(Stash& s, size_t count) {
        Stash extra;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < count && s.head; ++i) {
                if (shared_.count < kept_)
                    shared_.push(s.pop());
                else
                    extra.push(s.pop());
            }
        }
        while (extra.head)
            release_(extra.pop());
    }

    const size_t size_;
    const size_t kept_;
    void* (*allocate_)(size_t);
    void (*release_)(void*);
    std::mutex mutex_;
    Stash shared_;
};
