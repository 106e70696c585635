// Throughput of the library's hot paths, each beside a baseline:
//  - records delivered per second from the EndpointSecurity feed to one client callback, beside a bare
//    mutex + condition-variable queue of the same 2192-byte blocks (target: at least 70% of it);
//  - match_pattern per call, beside glibc fnmatch with the same patterns (target: at most 1x);
//  - murmur_hash64_icase throughput.

#include "EsEventFeed.h"
#include "Match.h"
#include "Murmur.h"
#include "uvetra.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"

namespace {

// One iteration is a whole batch, so the wait for the last record is shared by 20,000 items
// instead of being paid for each.
constexpr int kBatch = 20000;
constexpr size_t kBlockSize = 2192;

// Never reset, and also raised by the bare queues through the shared callback, so a reader must
// compare it with a value taken beforehand. Relaxed order is enough because it is only a count: no
// other data is read on the strength of it.
std::atomic<int64_t> delivered{0};

// Both the feed and the bare queues end in this function, so the callback costs the same on either
// side of the comparison.
int countingCallback(const uvetra_moninfo* info, void*, unsigned) {
    benchmark::DoNotOptimize(info->header.pid);
    delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void BM_FeedToClient(benchmark::State& state) {
    // The benchmark library may call this function several times while it settles the number of
    // iterations. The static keeps it to one client; a second one would count each event again and
    // end the wait below too early.
    static uvetra_amclnt* client = [] {
        uvetra_init();
        uvetra_amclnt* c = nullptr;
        uvetra_amclnt_creat(&c, countingCallback, nullptr);
        uint64_t masks[4] = {0, uint64_t(1) << FILE_touch, 0, 0};
        uvetra_amclnt_set_broadcast_masks(c, masks);
        return c;
    }();
    (void)client;
    // Never-dropped events, so that every pushed message becomes a delivered record.
    es_message_t m;
    // The pid is the baseline's too, and the directory and file name together make the baseline's
    // path, /private/tmp/bench/file.txt. Mode 0100644 is a regular file with rw-r--r--
    // permissions.
    m.event_type = ES_EVENT_TYPE_NOTIFY_CREATE;
    m.process.audit_token = audit_token_for_pid(4242);
    m.event.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    m.event.create.new_path.dir.path = "/private/tmp/bench";
    m.event.create.new_path.filename = "file.txt";
    m.event.create.new_path.mode = 0100644;
    EsEventFeed& feed = EsEventFeed::shared();
    for (auto _ : state) {
        // The previous iteration waited for its whole batch, so the counter is at rest here: from
        // 0 the target is 20,000, then 40,000. The wait below relies on one callback for each
        // push; with fewer it would never end.
        int64_t target = delivered.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            m.seq_num = 0;
            feed.push(m);
        }
        while (delivered.load(std::memory_order_relaxed) < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The baseline: a producer fills blocks of the same size, a consumer thread takes them off a
// mutex-guarded list, calls a callback and lets them go. With pooled, released blocks are reused
// through a mutex-guarded free list instead of going back to malloc.
void bareQueue(benchmark::State& state, bool pooled) {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<void*> queue;
    bool stop = false;
    // Local to the call, unlike delivered, so each run counts from 0.
    std::atomic<int64_t> consumed{0};
    std::mutex poolMutex;
    std::vector<void*> pool;
    // Both ways hand out a zeroed block: calloc does it for a new one, memset for a reused one. An
    // empty pool falls through to calloc, so the producer never waits for a block to come back.
    auto take = [&]() -> void* {
        if (pooled) {
            std::lock_guard<std::mutex> lock(poolMutex);
            if (!pool.empty()) {
                void* block = pool.back();
                pool.pop_back();
                std::memset(block, 0, kBlockSize);
                return block;
            }
        }
        return calloc(1, kBlockSize);
    };
    auto give = [&](void* block) {
        if (pooled) {
            std::lock_guard<std::mutex> lock(poolMutex);
            // The pool keeps at most 2,048 blocks, about 4.3 MiB; further ones are freed, after
            // the pool's lock is released.
            if (pool.size() < 2048) {
                pool.push_back(block);
                return;
            }
        }
        free(block);
    };
    std::thread consumer([&] {
        for (;;) {
            void* block;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cond.wait(lock, [&] { return stop || !queue.empty(); });
                // The wait ends with an empty queue only when stop is set, so blocks still queued
                // at that moment are consumed before the thread leaves.
                if (queue.empty())
                    return;
                block = queue.front();
                queue.pop_front();
            }
            // The record starts 64 bytes into the block, and the producer must use the same
            // offset. The queue's lock is already released here, so the callback does not hold up
            // the producer.
            countingCallback(reinterpret_cast<uvetra_moninfo*>(static_cast<char*>(block) + 64), nullptr, 0);
            give(block);
            // Counted only after the block is given back, so once the producer sees its target the
            // whole batch is in the pool or freed.
            consumed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const char* path = "/private/tmp/bench/file.txt";
    for (auto _ : state) {
        int64_t target = consumed.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            void* block = take();
            auto* info = reinterpret_cast<uvetra_moninfo*>(static_cast<char*>(block) + 64);
            info->header.mon_type = MT_filemon;
            info->header.pid = 4242;
            // The copy stops one byte short of the field, and the zeroed block supplies the final
            // terminator. strncpy also fills the rest with zeros, so the 27-character path still
            // costs a write of nearly the whole field.
            std::strncpy(info->filemon.path, path, sizeof info->filemon.path - 1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(block);
                cond.notify_one();
            }
        }
        while (consumed.load(std::memory_order_relaxed) < target)
            std::this_thread::yield();
    }
    {
        // stop changes under the lock: otherwise the consumer could test it, miss the notification
        // and sleep on, and join would never return.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        cond.notify_one();
    }
    consumer.join();
    // With the consumer joined no one else uses the pool, so no lock is needed. Without pooling it
    // is empty.
    for (void* block : pool)
        free(block);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareQueue(benchmark::State& state) {
    bareQueue(state, false);
}
void BM_BareQueuePooled(benchmark::State& state) {
    bareQueue(state, true);
}

// Patterns that mean the same to both matchers: "*" crosses "/", "?" is one character, case folded.
const std::vector<std::string> kPatterns = {
    "/usr/lib/*.so",  "/Applications/*/Contents/MacOS/*", "*/bin/sh",
    "/private/tmp/*", "/Users/*/Library/*.plist",         "*.dylib",
    "/usr/bin/?",     "/System/Library/*/Frameworks/*",
};
const std::vector<std::string> kSubjects = {
    "/usr/lib/libc.so",
    "/Applications/Safari.app/Contents/MacOS/Safari",
    "/bin/sh",
    "/private/tmp/work/output.log",
    "/Users/anna/Library/Preferences/com.example.app.plist",
    "/usr/lib/system/libsystem_kernel.dylib",
    "/usr/bin/w",
    "/System/Library/PrivateFrameworks/Foundation.framework/Versions/C/Frameworks/x",
    "/opt/homebrew/bin/python3.12",
    "/var/log/system.log",
};

// Patterns and subjects are prepared once, outside the timed loop, so only the matching is
// measured. One iteration makes 80 calls, 10 subjects by 8 patterns.
void BM_MatchPattern(benchmark::State& state) {
    std::vector<pattern> patterns(kPatterns.size());
    for (size_t i = 0; i < kPatterns.size(); ++i)
        match_pattern_init(&patterns[i], kPatterns[i].c_str(), kPatterns[i].size(),
                           has_wildcard(kPatterns[i].c_str()));
    std::vector<match_string> subjects(kSubjects.size());
    for (size_t i = 0; i < kSubjects.size(); ++i)
        match_string_init(&subjects[i], kSubjects[i].c_str(), kSubjects[i].size());
    int64_t calls = 0;
    for (auto _ : state) {
        for (const match_string& s : subjects)
            for (const pattern& p : patterns)
                benchmark::DoNotOptimize(match_pattern(&p, &s));
        calls += static_cast<int64_t>(subjects.size() * patterns.size());
    }
    // An inverted rate is elapsed seconds divided by calls, so despite its name the counter holds
    // seconds; main multiplies it by 1e9.
    state.counters["ns_per_call"] = benchmark::Counter(
        static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (pattern& p : patterns)
        match_pattern_free(&p);
    for (match_string& s : subjects)
        match_string_free(&s);
}

// fnmatch takes the plain strings and reads the pattern afresh on each call. FNM_PATHNAME is left
// out so that "*" crosses "/".
void BM_Fnmatch(benchmark::State& state) {
    int64_t calls = 0;
    for (auto _ : state) {
        for (const std::string& s : kSubjects)
            for (const std::string& p : kPatterns)
                benchmark::DoNotOptimize(fnmatch(p.c_str(), s.c_str(), FNM_CASEFOLD));
        calls += static_cast<int64_t>(kSubjects.size() * kPatterns.size());
    }
    state.counters["ns_per_call"] = benchmark::Counter(
        static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MurmurIcase(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'A');
    // Only capital letters, so every byte is one that case folding has to change.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('A' + i % 26);
    for (auto _ : state)
        benchmark::DoNotOptimize(murmur_hash64_icase(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The records are consumed on another thread, so the rate must rest on elapsed time, not on the
// CPU time of this one. UseRealTime also adds "/real_time" to the names, as Arg adds "/64" or
// "/4096", and main must look them up in that form.
BENCHMARK(BM_FeedToClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareQueuePooled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchPattern);
BENCHMARK(BM_Fnmatch);
BENCHMARK(BM_MurmurIcase)->Arg(64)->Arg(4096);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double feed = reporter.counter("BM_FeedToClient/real_time", "items_per_second"),
                 bare = reporter.counter("BM_BareQueue/real_time", "items_per_second"),
                 pooled = reporter.counter("BM_BareQueuePooled/real_time", "items_per_second"),
                 match = reporter.counter("BM_MatchPattern", "ns_per_call") * 1e9,
                 fnm = reporter.counter("BM_Fnmatch", "ns_per_call") * 1e9,
                 murmur4k = reporter.counter("BM_MurmurIcase/4096", "bytes_per_second"),
                 murmur64 = reporter.counter("BM_MurmurIcase/64", "bytes_per_second");
    reportFigure("library delivery beside a bare queue", feed, bare, "records/s", atLeast(0.7));
    // Printed without a target, for comparison only.
    reportFigure("library delivery beside a bare queue that reuses its blocks", feed, pooled, "records/s");
    reportFigure("match_pattern beside fnmatch", match, fnm, "ns/call", atMost(1.0));
    reportValue("murmur_hash64_icase on 4 KiB", murmur4k / 1e9, "GB/s");
    reportValue("murmur_hash64_icase on 64 bytes", murmur64 / 1e9, "GB/s");
    benchmark::Shutdown();
    return 0;
}
