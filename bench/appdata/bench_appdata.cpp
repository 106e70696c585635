// The record store's appends beside a plain copy into the same kind of mapped file, and the
// record texts (target text and argument list) beside printf-style formatting of the same
// fields. Each pair is also timed head to head at the end and printed as a ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ActionPF.h"
#include "BenchFigures.h"
#include "Fixtures.h"
#include "LocalMap.h"
#include "TestDirs.h"

namespace {

// Both mappings wrap after kSlots - 1 records, so they cycle through 65,535 slots and the last one
// is not written.
constexpr int64_t kSlots = 65536; // 206 MB of slots, reused round after round

// A store that wraps around: cleared when full, so that every round writes slots that
// exist on disk, as a long recording does.
struct Store {
    // Declared before `map` because members are built in order and `map` needs `dir.path`.
    // Destruction runs in reverse, so the map is gone before its folder is removed.
    testdirs::Scoped dir{"bench"};
    LocalMap map{dir.path, kSlots};
    void append(const qxk_uvetra_moninfo& r) {
        // The check comes before the append, so the record that finds the store full is still
        // written, after the clear. In the timed loops the cost of clear is thus spread over
        // 65,535 appends.
        if (map.count() == kSlots - 1)
            map.clear(nullptr);
        map.append(r);
    }
};

// The baseline: the same copy into a mapped file of the same shape, without a store.
struct PlainMapping {
    testdirs::Scoped dir{"bench-plain"};
    uint8_t* mem = nullptr;
    // Records start at offset 24, and `append` uses the same offset. The two must change together,
    // or the last slot runs past the mapping.
    size_t size = 24 + kSlots * sizeof(qxk_uvetra_moninfo);
    int64_t next = 0;
    PlainMapping() {
        int fd = open((dir.path + "/0").c_str(), O_RDWR | O_CREAT, 0600);
        // The length must be set before the mapping is written, since touching a page beyond the
        // end of a file raises SIGBUS. A failed open also ends here, because ftruncate rejects
        // descriptor -1.
        if (ftruncate(fd, off_t(size)) != 0)
            std::abort();
        // Asks for the disk blocks up front, so that later writes need not allocate them.
        // `freshPlainRate` leaves this call out on purpose, to keep its file sparse.
        posix_fallocate(fd, 0, off_t(size));
        mem = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // The mapping keeps its own reference to the file, so the descriptor is not needed after
        // mmap.
        close(fd);
    }
    ~PlainMapping() { munmap(mem, size); }
    void append(const qxk_uvetra_moninfo& r) {
        // Wraps at the same count as `Store::append`, so both sides touch equally many slots. With
        // next at 65,535 the record goes to slot 0 and next becomes 1.
        if (next == kSlots - 1)
            next = 0;
        std::memcpy(mem + 24 + next * sizeof r, &r, sizeof r);
        ++next;
    }
};

// First writes: a new store, and a new sparse mapped file without a store, each filled once.
constexpr int64_t kFresh = 50000;

// Creating the folder and the map happens before the clock starts. The returned rate is computed
// before the locals are destroyed, so teardown is not counted either.
double freshStoreRate(const std::vector<qxk_uvetra_moninfo>& records) {
    testdirs::Scoped dir("bench-fresh");
    LocalMap map(dir.path, kFresh);
    auto t0 = std::chrono::steady_clock::now();
    // The mask stands in for a modulo and needs at least 1024 records: i = 1024 reads record 0
    // again.
    for (int64_t i = 0; i < kFresh; ++i)
        map.append(records[size_t(i) & 1023]);
    return double(kFresh) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double freshPlainRate(const std::vector<qxk_uvetra_moninfo>& records) {
    testdirs::Scoped dir("bench-fresh-plain");
    const size_t size = 24 + kFresh * sizeof(qxk_uvetra_moninfo);
    int fd = open((dir.path + "/0").c_str(), O_RDWR | O_CREAT, 0600);
    // Only the length is set and no blocks are reserved, so the cost of first touching each page
    // falls inside the timed loop.
    if (ftruncate(fd, off_t(size)) != 0)
        std::abort();
    auto* mem = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kFresh; ++i)
        std::memcpy(mem + 24 + i * sizeof(qxk_uvetra_moninfo), &records[size_t(i) & 1023],
                    sizeof(qxk_uvetra_moninfo));
    // The rate is taken before munmap, so that unmapping stays out of the figure, as it does in
    // `freshStoreRate`.
    double rate =
        double(kFresh) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    munmap(mem, size);
    return rate;
}

std::vector<qxk_uvetra_moninfo> numberedRecords(int n) {
    std::vector<qxk_uvetra_moninfo> v;
    for (int i = 0; i < n; ++i)
        v.push_back(fixture::numbered(i));
    return v;
}

// Mixed records of every kind that has a target text or arguments.
std::vector<uvetra_moninfo> mixedRecords() {
    std::vector<uvetra_moninfo> v;
    for (int i = 0; i < 4096; ++i) {
        // Dividing i by 4 before the second modulo lets the action advance once per round of four
        // types. For i = 29 the type is 1 and the action is 7 % 14 = 7, a file record that also
        // gets a destination. Taking i itself would tie the action to the type and skip some
        // pairs.
        uint32_t type = uint32_t(i % 4), act = uint32_t((i / 4) % (type == 0   ? 3
                                                                   : type == 1 ? 14
                                                                   : type == 2 ? 7
                                                                               : 8));
        auto r = fixture::record(type, act);
        switch (type) {
        case 0:
            fixture::put(r.execmon.create.path, "/usr/bin/some-program-" + std::to_string(i));
            fixture::put(r.execmon.create.cmdln, "some-program --flag value " + std::to_string(i));
            if (act == 2) {
                r.execmon.mmap.prot = 5;
                r.execmon.mmap.flags = 0x12;
                fixture::put(r.execmon.mmap.path, "/usr/lib/libx.so." + std::to_string(i));
            }
            break;
        case 1:
            fixture::put(r.filemon.path, "/home/user/Documents/file-" + std::to_string(i) + ".txt");
            r.filemon.u.mode = 0644;
            if (act == 7 || act == 9)
                fixture::put(r.filemon.u.dest_fn, "/home/user/other-" + std::to_string(i));
            break;
        case 2:
            r.procmon.exec.target_pid = i;
            fixture::put(r.procmon.exec.path, "/usr/sbin/daemon");
            if (act == 1)
                r.procmon.signal.sig = 15;
            break;
        default:
            r.netmon.tcp = 1;
            r.netmon.u.conn.laddr = fixture::v4("192.168.1.20");
            // i stays below 4096, so the port is at most 44,095 and fits in 16 bits.
            r.netmon.u.conn.lport = uint16_t(40000 + i);
            r.netmon.u.conn.raddr = fixture::v4("93.184.216.34");
            r.netmon.u.conn.rport = 443;
            if (act == 3 || act == 4)
                r.netmon.u.data.payload_len = uint32_t(i * 7);
            if (act == 5)
                fixture::put(r.netmon.u.http.url, "http://example.org/" + std::to_string(i));
            break;
        }
        v.push_back(r);
    }
    return v;
}

// The baseline formatting: printf-style formatting of the same fields into text, with
// no name tables and no validation.
size_t formatPlain(const uvetra_moninfo& r, char* buf, size_t n) {
    int k = 0;
    switch (r.header.mon_type) {
    case 0:
        k = std::snprintf(buf, n, "%.1024s cmdln:%.1024s stat:%d prot:%u flags:%u file_pos:%016" PRIx64,
                          r.execmon.create.path, r.execmon.create.cmdln, r.execmon.destroy.stat,
                          r.execmon.mmap.prot, r.execmon.mmap.flags, r.execmon.mmap.file_pos);
        break;
    case 1:
        k = std::snprintf(buf, n, "%.1024s directory:%" PRId64 " mode:%07o dest_fn:%.1024s", r.filemon.path,
                          r.filemon.directory, r.filemon.u.mode, r.filemon.u.dest_fn);
        break;
    case 2:
        k = std::snprintf(buf, n, "%.1024s target_pid:%d cmdln:%.1024s sig:%d", r.procmon.exec.path,
                          r.procmon.exec.target_pid, r.procmon.exec.cmdln, r.procmon.signal.sig);
        break;
    default: {
        const uint8_t* l = r.netmon.u.conn.laddr.u.ipv4;
        const uint8_t* a = r.netmon.u.conn.raddr.u.ipv4;
        k = std::snprintf(buf, n, "%u.%u.%u.%u:%d tcp:%s local:[%u.%u.%u.%u:%d] remote:[%u.%u.%u.%u:%d] %u",
                          a[0], a[1], a[2], a[3], r.netmon.u.conn.rport, r.netmon.tcp ? "true" : "false",
                          l[0], l[1], l[2], l[3], r.netmon.u.conn.lport, a[0], a[1], a[2], a[3],
                          r.netmon.u.conn.rport, r.netmon.u.data.payload_len);
        break;
    }
    }
    return size_t(k);
}

// Adding up the lengths gives the caller one value that depends on every text built, so the work
// cannot be dropped as unused.
size_t formatRecord(const uvetra_moninfo& r) {
    size_t n = ActionPF::path(r).size();
    for (const auto& s : ActionPF::args(r))
        n += s.size();
    return n;
}

// Every slot written once, so that the timed loops measure steady state, not first touches. Destroyed when
// the program ends, which removes the store's folder.
template <typename T> T& warmed() {
    // One instance per T, built on the first call. The library may call a benchmark function
    // several times while it settles on an iteration count, and a local object would be filled
    // again each time.
    static std::unique_ptr<T> t = [] {
        auto s = std::make_unique<T>();
        auto r = fixture::numbered(1);
        for (int64_t i = 0; i < kSlots; ++i)
            s->append(r);
        return s;
    }();
    return *t;
}

void BM_LocalMapAppend(benchmark::State& state) {
    auto& store = warmed<Store>();
    // Static, so repeated calls reuse the records. They are built before the loop over `state`,
    // which is where timing starts.
    static auto records = numberedRecords(1024);
    size_t i = 0;
    for (auto _ : state)
        store.append(records[i++ & 1023]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalMapAppend);

void BM_PlainMappedCopy(benchmark::State& state) {
    auto& plain = warmed<PlainMapping>();
    static auto records = numberedRecords(1024);
    size_t i = 0;
    for (auto _ : state)
        plain.append(records[i++ & 1023]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMappedCopy);

void BM_ActionPFTexts(benchmark::State& state) {
    static auto records = mixedRecords();
    size_t i = 0;
    // Successive iterations walk through the 4096 mixed records, so the reported time is an
    // average over the mix. The mask relies on that exact count.
    for (auto _ : state)
        benchmark::DoNotOptimize(formatRecord(records[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionPFTexts);

void BM_SnprintfSameFields(benchmark::State& state) {
    static auto records = mixedRecords();
    // Large enough for the longest line: at most two texts of 1024 bytes plus short fixed parts.
    char buf[4096];
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(formatPlain(records[i++ & 4095], buf, sizeof buf));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfSameFields);

// Rates of `n` calls of each of two operations, timed in alternating rounds; best of five.
std::pair<double, double> perSecond(int64_t n, const std::function<void(int64_t)>& a,
                                    const std::function<void(int64_t)>& b) {
    // Both operations are called through std::function, so each side pays the same indirect call.
    // That small shared cost pulls the ratio slightly towards 1.
    auto rate = [n](const std::function<void(int64_t)>& one) {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < n; ++i)
            one(i);
        return double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double bestA = 0, bestB = 0;
    // Alternating a and b lets a slow spell of the machine fall on both sides. The maximum keeps
    // each side's least disturbed round.
    for (int round = 0; round < 5; ++round) {
        bestA = std::max(bestA, rate(a));
        bestB = std::max(bestB, rate(b));
    }
    return {bestA, bestB};
}

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv. A benchmark filter therefore limits only the
    // registered benchmarks, and the head-to-head figures below still run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto records = numberedRecords(1024);
    // Separate from the instances held by `warmed`, which stay alive until exit, so disk space is
    // needed for both sets if those benchmarks ran.
    Store store;
    PlainMapping plain;
    // One round wraps each mapping about 30 times (2,000,000 / 65,535), so the store's clears are
    // part of its steady rate.
    const int64_t n = 2000000;
    // Both mappings are written once before timing, so that neither pays for first touches.
    for (int64_t i = 0; i < kSlots; ++i) {
        store.append(records[size_t(i) & 1023]);
        plain.append(records[size_t(i) & 1023]);
    }
    auto [appends, copies] = perSecond(
        n, [&](int64_t i) { store.append(records[size_t(i) & 1023]); },
        [&](int64_t i) { plain.append(records[size_t(i) & 1023]); });
    // The target applies to appends divided by copies: 900,000 against 1,000,000 gives 0.9 and
    // meets 0.8. The row only reports this, and the exit status stays 0 either way.
    reportFigure("LocalMap.append beside a plain mapped memcpy, steady state", appends, copies, "records/s",
                 atLeast(0.8));
    // An absolute floor beside the ratio, since a slow disk or machine could lower both sides and
    // leave the ratio unchanged.
    reportValue("LocalMap.append, steady state", appends, "records/s", atLeast(200000));

    double freshAppends = 0, freshCopies = 0;
    for (int round = 0; round < 3; ++round) {
        // Each call makes a new folder and file, so every round measures first writes again. The
        // best of three is kept for each side.
        freshAppends = std::max(freshAppends, freshStoreRate(records));
        freshCopies = std::max(freshCopies, freshPlainRate(records));
    }
    reportFigure("LocalMap.append beside a plain mapped memcpy, first writes", freshAppends, freshCopies,
                 "records/s");

    auto mixed = mixedRecords();
    const int64_t m = 1000000;
    // Both lambdas add to this sum, and printing a digit of it later keeps the formatting from
    // being optimised away.
    size_t sink = 0;
    char buf[4096];
    auto [texts, plainTexts] = perSecond(
        m, [&](int64_t i) { sink += formatRecord(mixed[size_t(i) & 4095]); },
        [&](int64_t i) { sink += formatPlain(mixed[size_t(i) & 4095], buf, sizeof buf); });
    // The line starts with a parenthesis, not with "figure", so it is not collected as a row of
    // the table.
    std::printf("(%zu)\n", sink % 10);
    reportFigure("ActionPF target text and argument list beside snprintf of the same fields", texts, plainTexts,
                 "records/s");
    return 0;
}
