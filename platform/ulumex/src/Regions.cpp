#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "kernel/Translate.h"
#include "kernel/WalkSnapshot.h"
#include "ulumex.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

using namespace kern;

namespace {

// One line of a map: the path points into the map's text.
struct MapLine {
    uint64_t start, end;
    uint32_t prot, shareMode;
    std::string_view path;
};

struct Region {
    uint64_t start, end;
    uint32_t prot, shareMode;
    std::string path;
};

// A record's size is 32-bit: larger regions are handed out in chunks of at most this
// many bytes (page aligned), each next call continuing inside the region.
constexpr uint64_t kMaxChunk = 0xFFFFF000ull;

// "start-end perms offset device inode   path"; false for a line that names no region.
bool parseMapLine(std::string_view line, MapLine& r) {
    const char* b = line.data();
    const char* e = b + line.size();
    auto [p1, ec1] = std::from_chars(b, e, r.start, 16);
    if (ec1 != std::errc() || p1 == e || *p1 != '-')
        return false;
    auto [p2, ec2] = std::from_chars(p1 + 1, e, r.end, 16);
    if (ec2 != std::errc() || r.end <= r.start || e - p2 < 6)
        return false;
    char perms[5] = {};
    std::memcpy(perms, p2 + 1, 4);
    // offset, device, inode, then the path after the padding.
    std::string_view tail(p2 + 6, size_t(e - (p2 + 6)));
    uint64_t inode = 0;
    for (int i = 0; i < 3; ++i) {
        while (!tail.empty() && tail.front() == ' ')
            tail.remove_prefix(1);
        size_t sp = tail.find(' ');
        std::string_view f = tail.substr(0, sp);
        if (i == 2)
            std::from_chars(f.data(), f.data() + f.size(), inode);
        // At the line's end the rest is empty but still points into the line, like every other path.
        tail = tail.substr(sp == std::string_view::npos ? tail.size() : sp);
    }
    while (!tail.empty() && tail.front() == ' ')
        tail.remove_prefix(1);
    r.prot = protectionFromMapsPerms(perms);
    r.shareMode = shareModeFromMaps(perms, inode != 0);
    r.path = tail;
    return true;
}

// The value of each hex digit; 16 for any other character.
struct HexDigits {
    uint8_t value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? uint8_t(c - '0')
                       : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                              : 16;
    }
};
constexpr HexDigits kHex;

// The hex number at `p` up to the character `stop`; false when anything else comes first, or it is over 16
// digits (where the general parse decides).
bool scanHex(const char*& p, const char* end, char stop, uint64_t& v) {
    v = 0;
    const char* const begin = p;
    const char* const last = end - begin > 16 ? begin + 16 : end;
    for (; p < last; ++p) {
        const uint8_t d = kHex.value[uint8_t(*p)];
        if (d == 16)
            return *p == stop && p > begin;
        v = v << 4 | d;
    }
    return p < end && *p == stop && p > begin;
}

// A line as the kernel writes it, read in one forward pass: the same region that parseMapLine gives, and
// `lineEnd` where the line ends. False for anything unusual, which the general parse then reads.
bool scanMapLine(const char* p, const char* end, MapLine& r, const char*& lineEnd) {
    if (!scanHex(p, end, '-', r.start) || !scanHex(++p, end, ' ', r.end) || r.end <= r.start)
        return false;
    // " rwxp " and then the offset, device and inode, each after its spaces.
    if (end - p < 6 || p[5] != ' ')
        return false;
    const char perms[5] = {p[1], p[2], p[3], p[4], 0};
    for (char c : perms)
        if (c == '\n')
            return false;
    p += 6;
    for (int field = 0; field < 2; ++field) {
        while (p < end && *p == ' ')
            ++p;
        const char* begin = p;
        while (p < end && *p != ' ' && *p != '\n')
            ++p;
        if (p == end || *p == '\n' || p == begin)
            return false;
    }
    while (p < end && *p == ' ')
        ++p;
    uint64_t inode = 0;
    const char* digits = p;
    for (; p < end && *p >= '0' && *p <= '9' && p - digits < 19; ++p)
        inode = inode * 10 + uint64_t(*p - '0');
    if (p == digits || p == end || (*p != ' ' && *p != '\n'))
        return false;
    while (p < end && *p == ' ')
        ++p;
    const char* path = p;
    if (p < end && *p != '\n') {
        const void* nl = std::memchr(p, '\n', size_t(end - p));
        p = nl ? static_cast<const char*>(nl) : end;
    }
    r.prot = protectionFromMapsPerms(perms);
    r.shareMode = shareModeFromMaps(perms, inode != 0);
    r.path = std::string_view(path, size_t(p - path));
    lineEnd = p;
    return true;
}

// Each region line of a map, in the order of the text.
template <class Visit> void forEachMapLine(std::string_view text, Visit visit) {
    const char* p = text.data();
    const char* const end = p + text.size();
    MapLine r{};
    while (p < end) {
        const char* lineEnd = end;
        if (scanMapLine(p, end, r, lineEnd)) {
            visit(r);
        } else {
            const void* nl = std::memchr(p, '\n', size_t(end - p));
            lineEnd = nl ? static_cast<const char*>(nl) : end;
            if (parseMapLine(std::string_view(p, size_t(lineEnd - p)), r))
                visit(r);
        }
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

void parseMaps(const std::string& text, std::vector<Region>& out) {
    out.clear();
    forEachMapLine(text, [&out](const MapLine& r) {
        out.push_back(Region{r.start, r.end, r.prot, r.shareMode, std::string(r.path)});
    });
}

// A record of the region from `from`, `size` bytes long, written over a record that holds zeros or an
// earlier record: its path is NUL-padded, so only the bytes up to the longer of the two paths are
// written, and the whole record ends as a cleared one filled afresh would.
void fillRecord(ulumex_mmblock_info* info, uint64_t from, uint64_t size, uint32_t prot, uint32_t shareMode,
                std::string_view path) {
    info->address = from;
    info->size = uint32_t(size);
    info->prot = prot;
    info->max_prot = vmprot::ALL;
    info->share_mode = shareMode;
    const size_t was = info->path[0] ? strnlen(info->path, sizeof info->path) : 0;
    const size_t n = std::min(path.size(), sizeof info->path - 1);
    std::memcpy(info->path, path.data(), n);
    if (was > n)
        std::memset(info->path + n, 0, was - n);
}

// The process's map, read once per walk (see WalkSnapshot) and kept in address order.
bool regionsOf(int32_t pid, uint64_t address, const std::vector<Region>*& regions,
               WalkSnapshot<Region>*& walk) {
    thread_local WalkSnapshot<Region> snapshot;
    walk = &snapshot;
    // Asked once per region: the root is looked at without building a text of it.
    const std::string_view root = ulumex::procRootView();
    if ((regions = snapshot.continuing(pid, root, address)))
        return true;
    std::string text;
    if (!procfs::readFile(std::string(root) + "/" + std::to_string(pid) + "/maps", text)) {
        snapshot.drop();
        return false;
    }
    // Into the memory of the last walk's listing: a walk over many regions does not grow a new one.
    std::vector<Region> list = snapshot.reuse();
    parseMaps(text, list);
    // The kernel lists them in order; a fixture tree may not.
    auto byStart = [](const Region& a, const Region& b) { return a.start < b.start; };
    if (!std::is_sorted(list.begin(), list.end(), byStart))
        std::sort(list.begin(), list.end(), byStart);
    regions = &snapshot.store(pid, root, std::move(list));
    return true;
}

} // namespace

extern "C" ULUMEX_EXPORT int32_t ulumex_info_mmblock(int32_t pid, uint64_t address,
                                                     ulumex_mmblock_info* info) {
    if (pid <= 0 || !info)
        return -1;
    const std::vector<Region>* regions = nullptr;
    WalkSnapshot<Region>* walk = nullptr;
    if (!regionsOf(pid, address, regions, walk))
        return -1;
    // The map lists regions in address order: the first that ends above the address.
    auto it = walk->find(address, [](const Region& r) { return r.end; });
    if (it != regions->end()) {
        const Region& r = *it;
        uint64_t from = r.start > address ? r.start : address;
        uint64_t size = r.end - from;
        if (size > kMaxChunk)
            size = kMaxChunk;
        // The record may hold anything: its path field is cleared whole first.
        std::memset(info->path, 0, sizeof info->path);
        fillRecord(info, from, size, r.prot, r.shareMode, r.path);
        walk->answered(from + size, size_t(it - regions->begin()));
        return 0;
    }
    return -1;
}

namespace {

// A region line kept between the read and the records: its path as a place in the map's text.
struct KeptLine {
    uint64_t start, end;
    uint32_t prot, shareMode;
    uint32_t pathAt, pathLength;
};

// As much as any map of a process can hold; a file that goes on past it (not the kernel's) is cut there.
constexpr size_t kMapLimit = size_t(1) << 30;
// A map is read in pieces of at most this size; one of this size is read before another thread reads on.
constexpr size_t kPiece = 65536;

// The memory a thread reads maps into: address space set aside once and made usable as far as the longest
// map so far needed, kept for the next one. The text never moves, so another thread may read the rest of a
// map into it while this one parses what came (see MapReader).
struct MapText {
    char* data = nullptr;
    size_t usable = 0;
    MapText() { reserve(); }
    ~MapText() {
        if (data)
            ::munmap(data, kMapLimit);
    }
    MapText(const MapText&) = delete;
    MapText& operator=(const MapText&) = delete;
    // Sets the address space aside; tried again at the next map when it could not be had.
    void reserve() {
        void* p = ::mmap(nullptr, kMapLimit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED)
            data = static_cast<char*>(p);
    }
    // Room for the next piece after `used` bytes (below kMapLimit); 0 when no memory can be had.
    size_t room(size_t used) {
        if (!data && used == 0)
            reserve();
        if (!data)
            return 0;
        if (usable - used < kPiece && usable < kMapLimit) {
            const size_t grown = std::min(kMapLimit, std::max(usable * 2, used + kPiece));
            if (::mprotect(data + usable, grown - usable, PROT_READ | PROT_WRITE) != 0)
                return 0;
            usable = grown;
        }
        return std::min(kPiece, usable - used);
    }
};

// How a read of a map ended.
enum : uint32_t { kReading, kDone, kFailed };

// Reads `fd` on from `used` bytes until its end or kMapLimit, a piece at most per read (the kernel writes a
// page of a map per read); after each read `more` says whether to go on. kReading when it said not to.
template <class More> uint32_t readPieces(int fd, MapText& text, size_t& used, More more) {
    for (;;) {
        if (used >= kMapLimit)
            return kDone;
        const size_t room = text.room(used);
        if (room == 0)
            return kFailed;
        const ssize_t n = ::read(fd, text.data + used, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? kDone : kFailed;
        used += size_t(n);
        if (!more())
            return kReading;
    }
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
// Sleeps while `word` holds `value`, until woken or, when given, `limit` passed.
void futexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::microseconds limit = {}) {
    const timespec ts{time_t(limit.count() / 1000000), long(limit.count() % 1000000) * 1000};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              limit.count() > 0 ? &ts : nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A thread that parses the lines of a long map while its caller reads the rest of it. Most of what a long map
// costs is the kernel's writing of its text, and the kernel writes it fastest on the processor that wrote it
// last (the process's regions are still in its cache): the caller reads every map itself, with nothing in
// between to push them out, and the lines are parsed and their records filled meanwhile on another processor.
// The thread lives for one map (a thread left behind would be in the way of a program that forks). It looks
// for what came every kPoll and is woken only at the end: a wake on each piece would cost the reading thread
// a system call and another processor an interrupt.
class LineParser {
public:
    static constexpr auto kPoll = std::chrono::microseconds(50);

    // Starts a thread that calls `parse(bytes)` each time more bytes of the map have come (the first time
    // with `used`, what there is now), and once more at the end; false when no thread can be started.
    template <class Parse> bool begin(size_t used, Parse& parse) {
        context_ = &parse;
        call_ = [](void* context, size_t upto) { (*static_cast<Parse*>(context))(upto); };
        got_.store(used, std::memory_order_relaxed);
        // On a stack kept by the calling thread: a stack made for each map, and given back when its thread
        // ends, would change the process's memory map while it is read.
        // The 64 KB below it are kept from use, so that a `slot` that needs more stack than this stops
        // the process there rather than writing over memory below (a frame larger than the guard could
        // still step over it). Made again at the next long map where it could not be made.
        struct Stack {
            void* base = MAP_FAILED;
            void* data = nullptr;
            void make() {
                base = mmap(nullptr, kGuard + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (base != MAP_FAILED && mprotect(base, kGuard, PROT_NONE) != 0) {
                    munmap(base, kGuard + kStack);
                    base = MAP_FAILED;
                }
                data = base == MAP_FAILED ? nullptr : static_cast<char*>(base) + kGuard;
            }
            ~Stack() {
                if (base != MAP_FAILED)
                    munmap(base, kGuard + kStack);
            }
        };
        thread_local Stack stack;
        if (!stack.data)
            stack.make();
        pthread_attr_t attr;
        if (!stack.data || pthread_attr_init(&attr) != 0)
            return false;
        started_ = pthread_attr_setstack(&attr, stack.data, kStack) == 0 &&
                   pthread_create(&thread_, &attr, &LineParser::run, this) == 0;
        pthread_attr_destroy(&attr);
        return started_;
    }
    // `used` bytes of the map have come.
    void more(size_t used) { got_.store(used, std::memory_order_release); }
    // True once `parse` threw: nothing more is parsed, and the read may stop.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // The read ended: waits until the thread has parsed the rest and ended, and throws what `parse` threw.
    void finish() {
        end();
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
    }
    ~LineParser() { end(); }

private:
    static constexpr size_t kStack = 256 * 1024;
    static constexpr size_t kGuard = 64 * 1024;
    void end() {
        if (!started_)
            return;
        started_ = false;
        ended_.store(1, std::memory_order_release);
        progress_.fetch_add(1);
        if (sleeping_.load())
            futexWake(progress_);
        pthread_join(thread_, nullptr);
    }
    static void* run(void* self) {
        auto& parser = *static_cast<LineParser*>(self);
        size_t done = 0;
        try {
            for (;;) {
                const uint32_t progress = parser.progress_.load();
                // The end first: once it is seen, every byte read before it is counted.
                const bool ended = parser.ended_.load(std::memory_order_acquire) != 0;
                const size_t got = parser.got_.load(std::memory_order_acquire);
                if (got > done) {
                    parser.call_(parser.context_, got);
                    done = got;
                } else if (ended) {
                    break;
                } else {
                    parser.sleeping_.store(1);
                    futexWait(parser.progress_, progress, kPoll);
                    parser.sleeping_.store(0);
                }
            }
        } catch (...) {
            parser.error_ = std::current_exception();
            parser.failed_.store(true, std::memory_order_relaxed);
        }
        return nullptr;
    }

    void* context_ = nullptr;
    void (*call_)(void*, size_t) = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    std::exception_ptr error_; // what `parse` threw, handed to the caller when it joins
    std::atomic<bool> failed_{false};
    std::atomic<size_t> got_{0}; // bytes of the map there are
    std::atomic<uint32_t> ended_{0};
    std::atomic<uint32_t> progress_{0}; // the end of the read: the thread sleeps on it
    std::atomic<uint32_t> sleeping_{0};
};

// Reads a process's map into this thread's MapText and hands each complete line to `line` soon after its
// piece has come. A map longer than a piece is read on by this thread while a LineParser parses the lines
// (`line` is then called on that thread). `text` is the whole map.
template <class Line> bool readMapLines(int32_t pid, std::string_view& text, Line line) {
    thread_local MapText kept;
    MapText& buffer = kept;
    const std::string path = std::string(ulumex::procRootView()) + "/" + std::to_string(pid) + "/maps";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    // Closed however this ends, after the parsing thread (below) has ended: `line` may throw.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    size_t used = 0, parsed = 0, looked = 0;
    auto parseUpTo = [&](size_t upto) {
        forEachMapLine(std::string_view(buffer.data + parsed, upto - parsed),
                       [&](const MapLine& r) { line(r, buffer.data); });
        parsed = upto;
    };
    // The lines completed by what came up to `got` after `looked` (what came before holds no line end past
    // `parsed`).
    auto parseNew = [&](size_t got) {
        if (const void* nl = ::memrchr(buffer.data + looked, '\n', got - looked))
            parseUpTo(size_t(static_cast<const char*>(nl) - buffer.data) + 1);
        looked = got;
    };
    LineParser parser;
    bool asked = false, handedOver = false;
    const uint32_t end = readPieces(fd, buffer, used, [&] {
        if (handedOver) {
            parser.more(used);
            return !parser.failed();
        }
        // Once a piece has come the map is long: its lines are parsed on another thread from here on.
        if (!asked && used >= kPiece) {
            asked = true;
            handedOver = parser.begin(used, parseNew);
            if (handedOver)
                return true;
        }
        parseNew(used);
        return true;
    });
    if (handedOver)
        parser.finish();
    const bool ok = end == kDone;
    if (ok && parsed < used)
        parseUpTo(used);
    text = std::string_view(buffer.data, used);
    return ok;
}

// The records of a region from `from` up to `end`: pieces of at most kMaxChunk bytes. `record` returns false
// to stop (and so does this).
template <class Record> bool forEachChunk(uint64_t from, uint64_t end, Record record) {
    while (from < end) {
        const uint64_t size = std::min(end - from, kMaxChunk);
        if (!record(from, size))
            return false;
        from += size;
    }
    return true;
}

} // namespace

extern "C" ULUMEX_EXPORT int32_t ulumex_visit_mmblocks(int32_t pid, const ulumex_mmblock_visit* visit) {
    if (pid <= 0 || !visit || !visit->slot)
        return -1;
    constexpr int32_t kMost = INT32_MAX - 1;
    // The kernel lists regions in address order and apart: then the records are each region's, in the map's
    // order (one larger than a record can carry in several).
    bool ordered = true;
    uint64_t lastEnd = 0;
    size_t records = 0;
    // Else, or when the records are not filled as the lines come, the lines are kept (for the next visit on
    // this thread too) and the records filled once the whole map is read.
    thread_local std::vector<KeptLine> kept;
    std::vector<KeptLine>& lines = kept;
    lines.clear();
    auto keep = [&lines](const MapLine& r, const char* base) {
        lines.push_back(KeptLine{r.start, r.end, r.prot, r.shareMode, uint32_t(r.path.data() - base),
                                 uint32_t(r.path.size())});
    };
    const bool early = visit->fill_while_reading && !visit->filled;
    bool stopped = false;
    int32_t filled = 0;
    std::string_view text;
    const bool read = readMapLines(pid, text, [&](const MapLine& r, const char* base) {
        ordered = ordered && r.start >= lastEnd;
        lastEnd = r.end;
        records += (r.end - r.start - 1) / kMaxChunk + 1;
        if (!early)
            keep(r, base);
        else if (ordered && !stopped)
            stopped = !forEachChunk(r.start, r.end, [&](uint64_t from, uint64_t size) {
                ulumex_mmblock_info* info = filled < kMost ? visit->slot(visit->context, filled, -1) : nullptr;
                if (!info)
                    return false;
                fillRecord(info, from, size, r.prot, r.shareMode, r.path);
                ++filled;
                return true;
            });
    });
    if (!read)
        return -1;
    if (early) {
        if (ordered)
            return filled;
        // Not in the kernel's order: the lines are read again from the text for the walk.
        forEachMapLine(text, [&](const MapLine& r) { keep(r, text.data()); });
    }
    // Else the walk with ulumex_info_mmblock from address 0, on the lines in order of their start (a fixture
    // tree may list them otherwise): each next record where the last ended, in the first region that ends
    // above that, larger regions in chunks. `record` returns false to stop. Records filled while the lines
    // came are filled again from the first.
    auto byStart = [](const KeptLine& a, const KeptLine& b) { return a.start < b.start; };
    if (!ordered && !std::is_sorted(lines.begin(), lines.end(), byStart))
        std::sort(lines.begin(), lines.end(), byStart);
    auto walk = [&lines, ordered](auto record) {
        if (ordered) {
            for (const KeptLine& r : lines)
                if (!forEachChunk(r.start, r.end, [&](uint64_t from, uint64_t size) { return record(r, from, size); }))
                    return;
            return;
        }
        uint64_t address = 0;
        size_t index = 0;
        for (;;) {
            index = findRegion(lines, index, address, [](const KeptLine& r) { return r.end; });
            if (index == lines.size())
                return;
            const KeptLine& r = lines[index];
            const uint64_t from = r.start > address ? r.start : address;
            const uint64_t size = std::min(r.end - from, kMaxChunk);
            if (!record(r, from, size))
                return;
            address = from + size;
        }
    };
    int32_t count = 0;
    if (ordered)
        count = int32_t(std::min<size_t>(records, kMost));
    else
        walk([&count](const KeptLine&, uint64_t, uint64_t) { return ++count < kMost; });
    // Each record's place is asked for one record ahead, so that its memory is on its way while the one
    // before is written.
    filled = 0;
    ulumex_mmblock_info* next = count > 0 ? visit->slot(visit->context, 0, count) : nullptr;
    walk([&](const KeptLine& r, uint64_t from, uint64_t size) {
        ulumex_mmblock_info* info = next;
        if (!info || filled == count)
            return false;
        next = filled + 1 < count ? visit->slot(visit->context, filled + 1, count) : nullptr;
        if (next)
            __builtin_prefetch(next, 1);
        fillRecord(info, from, size, r.prot, r.shareMode, text.substr(r.pathAt, r.pathLength));
        ++filled;
        return !visit->filled || visit->filled(visit->context, info, filled - 1) == 0;
    });
    return filled;
}
