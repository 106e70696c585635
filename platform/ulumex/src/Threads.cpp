/*
 * Builds the thread list of a process from the stat file of each entry in its task folder. A
 * thread's lifetime average of processor use is worked out first, then passed to a process-wide
 * sampler that replaces it with a recent rate once it has an earlier tick count to compare with.
 * The sampler keeps its samples between calls under a mutex, so it is repeated listings that make
 * the figure recent.
 */
#include "UlumexInternal.h"

#include "kernel/ProcFs.h"
#include "ulumex.h"

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

using namespace kern;

namespace {

// Letters not named here, such as 'S' and 'I', count as waiting.
uint32_t threadState(char s) {
    switch (s) {
    case 'R':
        return ULUMEX_TH_STATE_RUNNING;
    case 'T':
    case 't':
        return ULUMEX_TH_STATE_STOPPED;
    case 'D':
        return ULUMEX_TH_STATE_UNINTERRUPTIBLE;
    case 'Z':
    case 'X':
        return ULUMEX_TH_STATE_HALTED;
    default:
        return ULUMEX_TH_STATE_WAITING;
    }
}

double uptimeSeconds(const std::string& root) {
    std::string text;
    if (!procfs::readFile(root + "/uptime", text))
        return 0;
    // strtod stops at the first space, so only the seconds since boot are taken.
    return std::strtod(text.c_str(), nullptr);
}

// Processor use of a thread as a recent rate: the ticks used since the last sample at
// least half a second old; the first sample of a thread gives its lifetime average.
struct Sample {
    uint64_t ticks;
    double at;
    int32_t usage;
};

class UsageSampler {
  public:
    int32_t usage(int32_t pid, int32_t tid, uint64_t start, uint64_t ticks, int32_t lifetime) {
        double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> lock(m_);
        // Drops threads not sampled for a minute, so that ended ones do not pile up.
        if (now - lastPrune_ > 60.0) {
            for (auto it = samples_.begin(); it != samples_.end();)
                it = now - it->second.at > 60.0 ? samples_.erase(it) : std::next(it);
            lastPrune_ = now;
        }
        // The start time keeps a reused tid from inheriting the ticks of an ended thread.
        auto key = std::make_tuple(pid, tid, start);
        auto it = samples_.find(key);
        if (it == samples_.end()) {
            samples_.emplace(key, Sample{ticks, now, lifetime});
            return lifetime;
        }
        Sample& s = it->second;
        // An earlier call gets the stored rate and leaves the baseline alone, so the interval can
        // grow to half a second. The tick check keeps the unsigned subtraction from wrapping.
        if (now - s.at >= 0.5 && ticks >= s.ticks) {
            double used = double(ticks - s.ticks) / double(procfs::clockTicks());
            // At 100 ticks a second, 30 ticks over 0.6 s give 0.3 / 0.6, so 50.
            s.usage = int32_t(used / (now - s.at) * 100.0 + 0.5);
            s.ticks = ticks;
            s.at = now;
        }
        return s.usage;
    }

  private:
    std::mutex m_;
    std::map<std::tuple<int32_t, int32_t, uint64_t>, Sample> samples_;
    double lastPrune_ = 0;
};

UsageSampler& sampler() {
    static UsageSampler s;
    return s;
}

} // namespace

extern "C" ULUMEX_EXPORT ulumex_thrd_info* ulumex_list_threads(int32_t pid, int32_t* count) {
    if (pid <= 0)
        return nullptr;
    std::string dir = ulumex::pidDir(pid) + "/task";
    std::vector<int32_t> tids = procfs::numericEntries(dir);
    if (tids.empty())
        return nullptr;
    double uptime = uptimeSeconds(ulumex::procRoot());
    double hz = double(procfs::clockTicks());
    std::vector<ulumex_thrd_info> out;
    out.reserve(tids.size());
    std::string text;
    for (int32_t tid : tids) {
        if (!procfs::readFile(dir + "/" + std::to_string(tid) + "/stat", text))
            continue; // ended in the meantime
        auto st = procfs::parseStat(text);
        if (!st)
            continue;
        ulumex_thrd_info t;
        std::memset(&t, 0, sizeof t);
        t.addr = uint64_t(tid);
        ulumex::copyText(t.name, sizeof t.name, st->comm);
        // Share of one processor in percent: 100 is one processor fully used.
        double alive = uptime - double(st->starttime) / hz;
        double used = double(st->utime + st->stime) / hz;
        // 2.5 s used in 10 s alive gives 25. An unreadable uptime counts as 0, which leaves alive
        // at or below zero and the average 0.
        int32_t lifetime = alive > 0 ? int32_t(used / alive * 100.0 + 0.5) : 0;
        t.cpu_usage = sampler().usage(pid, tid, st->starttime, st->utime + st->stime, lifetime);
        t.swapped = 0;
        t.idle = st->state == 'I';
        t.state = threadState(st->state) & 7u;
        out.push_back(t);
    }
    return ulumex::handOut(out, count);
}
