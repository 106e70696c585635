/*
 * Answers requests about processes by calling the diagnostics library, OCUtil or ProcessBuilder
 * and packing the results as bytes or values. The list requests copy each library record into its
 * own byte block and free the library's list before returning. Both whole-system listings start
 * from listedPids(), which also drops what is kept of ended processes. Ending and signalling pass
 * through mayActOn(), and memory reads through isService(), before anything touches the target.
 */
#include "ProcQueries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "OCUtil.h"
#include "ProcessBuilder.h"
#include "foundation/FreedMemory.h"
#include "foundation/NotificationCenter.h"
#include "kernel/Task.h"
#include "systemextensions/KeepAlive.h"
#include "ulumex.h"

namespace {

// Takes ownership of the list: it is freed here once every record is encoded, so callers must not
// use it afterwards. A null list or a count of zero or less gives an empty result.
template <typename T>
ProcQueries::DataList recordsToData(T* list, int32_t count, ns::Bytes (*encode)(const T*)) {
    ProcQueries::DataList out;
    if (!list)
        return out;
    out.reserve(size_t(count > 0 ? count : 0));
    for (int32_t i = 0; i < count; ++i)
        out.push_back(encode(&list[i]));
    ulumex_free(list);
    return out;
}

// For example, 2 seconds and 500000 microseconds give 2.5.
double seconds(const kern::time_value_t& t) {
    return double(t.seconds) + double(t.microseconds) / 1000000.0;
}

} // namespace

bool ProcQueries::isService(int32_t pid) {
    // So does its keeper: ending it ends the service.
    if (pid == int32_t(::getpid()) || (pid > 0 && pid == sysext::keeperPid()))
        return true;
    // A thread id of the service addresses the service too.
    struct stat st;
    // /proc/self/task has one entry for each thread of the calling process, so a successful stat
    // means that the number is one of our own thread ids.
    return pid > 0 && ::stat(("/proc/self/task/" + std::to_string(pid)).c_str(), &st) == 0;
}

// The test pid > 1 also refuses zero and negative numbers, which POSIX kill takes as process
// groups or as every process it may signal.
bool ProcQueries::mayActOn(int32_t pid) {
    // Init is never signalled: ending it ends the system.
    return pid > 1 && !isService(pid);
}

namespace {
// The pids of all processes; what is kept of any other process goes, as it has ended.
std::vector<int32_t> listedPids() {
    int32_t count = 0;
    int32_t* list = ulumex_list_processes(&count);
    std::vector<int32_t> pids(list ? list : nullptr, list ? list + (count > 0 ? count : 0) : nullptr);
    ulumex_free(list);
    // A null list means that there is no listing to compare with; passing on its empty vector
    // would make every kept process look ended.
    if (list)
        ProcessBuilder::keepOnlyListed(pids);
    return pids;
}
} // namespace

ns::Bytes ProcQueries::allPids() {
    const std::vector<int32_t> pids = listedPids();
    // The pids are packed back to back in the machine's byte order: three pids give 12 bytes.
    ns::Bytes out(pids.size() * sizeof(int32_t));
    if (!out.empty())
        std::memcpy(out.data(), pids.data(), out.size());
    return out;
}

void ProcQueries::keepFreedMemoryForListings() {
    // Large texts (the map of such a process is over a megabyte) come from the same kept memory.
    ns::freedMemory::keep(64 << 20, 32 << 20);
}

ns::Value::Array ProcQueries::getAllProcs() {
    ns::Value::Array out;
    const std::vector<int32_t> pids = listedPids();
    // One slot for each pid, sized before the work starts: forEachIndex may run on several
    // threads, and as each call writes only its own slot, no lock is needed and the order of the
    // pids is kept.
    std::vector<std::optional<ns::Value::Dict>> dicts(pids.size());
    ProcessBuilder::forEachIndex(dicts.size(), [&](size_t i) {
        if (auto p = ProcessBuilder::build(pids[i]))
            dicts[i] = p->dictionaryRepresentation();
    });
    out.reserve(dicts.size());
    // A process for which no record could be built left its slot empty and is skipped, so the
    // reply can be shorter than the pid list.
    for (auto& d : dicts)
        if (d)
            out.emplace_back(std::move(*d));
    return out;
}

std::optional<ns::Bytes> ProcQueries::procInfo(int32_t pid) {
    ulumex_proc_info* info = ulumex_info_process(pid);
    if (!info)
        return std::nullopt;
    ns::Bytes data = OCUtil::dataWithUlumex_proc_info(info);
    ulumex_free(info);
    return data;
}

ns::Bytes ProcQueries::procTaskInfo(int32_t pid) {
    kern::proc_taskinfo ti = OCUtil::procTaskinfo(pid);
    const auto* b = reinterpret_cast<const uint8_t*>(&ti);
    return ns::Bytes(b, b + sizeof ti);
}

ns::Value ProcQueries::reload(int32_t pid) {
    return ProcessBuilder::encodedRecord(pid);
}

ProcQueries::DataList ProcQueries::threadsForPid(int32_t pid) {
    int32_t count = 0;
    auto* list = ulumex_list_threads(pid, &count);
    return recordsToData(list, count, &OCUtil::dataWithUlumex_thrd_info);
}

// Adds up the figures of the single threads: two threads at 12 and 30 give 42. Without a list the
// sum is 0, the same as for an idle process.
int32_t ProcQueries::cpu_usage(int32_t pid) {
    int32_t count = 0;
    ulumex_thrd_info* list = ulumex_list_threads(pid, &count);
    int32_t sum = 0;
    for (int32_t i = 0; list && i < count; ++i)
        sum += list[i].cpu_usage;
    ulumex_free(list);
    return sum;
}

// Returns seconds, or a negative number that names the step that failed: -1 no task, -2 no task
// figures, -3 no threads, -4 a thread that could not be read.
double ProcQueries::cpu_time(int32_t pid) {
    kern::task_t task = 0;
    if (!ProcessBuilder::taskForPid(pid, &task))
        return -1;
    // Gives the task port back on every return below, the early ones included.
    struct Release {
        kern::task_t t;
        ~Release() { kern::mach_port_deallocate(kern::mach_task_self(), t); }
    } release{task};
    kern::task_basic_info_64 bi{};
    uint32_t count = kern::wordCount<kern::task_basic_info_64>();
    if (kern::task_info(task, kern::TASK_BASIC_INFO_64, &bi, &count) != kern::KERN_SUCCESS)
        return -2;
    // In Mach the task's basic figures cover threads that have ended, so the times of the live
    // ones are added below: 1.5 here and threads of 0.25 and 0.5 give 2.25.
    double total = seconds(bi.user_time) + seconds(bi.system_time);
    std::vector<kern::thread_act_t> threads;
    if (kern::task_threads(task, threads) != kern::KERN_SUCCESS || threads.empty())
        return -3;
    double result = total;
    for (kern::thread_act_t t : threads) {
        kern::thread_basic_info ti{};
        uint32_t c = kern::wordCount<kern::thread_basic_info>();
        if (kern::thread_info(t, kern::THREAD_BASIC_INFO, &ti, &c) != kern::KERN_SUCCESS) {
            // One unreadable thread voids the whole sum; break rather than return, so that the
            // loop below still releases every thread port.
            result = -4;
            break;
        }
        result += seconds(ti.user_time) + seconds(ti.system_time);
    }
    for (kern::thread_act_t t : threads)
        kern::mach_port_deallocate(kern::mach_task_self(), t);
    return result;
}

ProcQueries::DataList ProcQueries::walkRegions(int32_t pid, RegionSource source) {
    DataList out;
    // Adapts the source, whose record parameter is an untyped pointer, to the typed call made by
    // the walk.
    auto call = [source](int32_t p, uint64_t a, ulumex_mmblock_info* info) { return source(p, a, info); };
    OCUtil::forEachMmblock(pid, call, [&out](const ulumex_mmblock_info& rec) {
        out.push_back(OCUtil::dataWithUlumex_mmblock_info(&rec));
    });
    return out;
}

ProcQueries::DataList ProcQueries::mmblkInfoForPid(int32_t pid) {
    DataList out;
    // The library writes each record straight into its block of the list while it reads the map; blocks
    // are added, cleared, as they are asked for (a block's bytes stay where they are when the list grows).
    ulumex_mmblock_visit visit{};
    visit.context = &out;
    visit.fill_while_reading = 1;
    visit.slot = [](void* context, int32_t index, int32_t count) {
        auto& list = *static_cast<DataList*>(context);
        // The count only reserves room ahead; the list grows by index below, so a count that is
        // too low does no harm.
        if (count > 0 && list.size() < size_t(count))
            list.reserve(size_t(count));
        while (list.size() <= size_t(index))
            list.emplace_back(sizeof(ulumex_mmblock_info));
        return reinterpret_cast<ulumex_mmblock_info*>(list[size_t(index)].data());
    };
    const int32_t n = ulumex_visit_mmblocks(pid, &visit);
    // Cuts off blocks that were handed out but not counted in the result: six blocks and a result
    // of 5 leave five. A negative result leaves an empty list.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

ProcQueries::DataList ProcQueries::fdsInfo(int32_t pid) {
    int32_t count = 0;
    auto* list = ulumex_list_fds(pid, 1, &count);
    return recordsToData(list, count, &OCUtil::dataWithUlumex_fd_info);
}

ProcQueries::DataList ProcQueries::sockfdInfo(int32_t pid) {
    int32_t count = 0;
    auto* list = ulumex_list_sockfds(pid, &count);
    return recordsToData(list, count, &OCUtil::dataWithUlumex_sockfd_info);
}

int32_t ProcQueries::proc_terminate(int32_t pid) {
    // Tested before mayActOn(), which would also refuse these pids but with EPERM; pid 1 and the
    // service get that one.
    if (pid <= 0)
        return EINVAL;
    if (!mayActOn(pid))
        return EPERM;
    return OCUtil::proc_terminate(pid);
}

bool ProcQueries::proc_kill(int32_t pid, int32_t sig) {
    if (!mayActOn(pid) || !OCUtil::kill(pid, sig))
        return false;
    // Posted only after the signal was sent, so a refused or failed request tells observers
    // nothing.
    ns::NotificationCenter::defaultCenter().post("ProcessManager_updated");
    return true;
}

// A span of exactly kMaxMemoryRead, 67108864 bytes, is still read; one byte more is refused. A
// size of 0 gives none, not an empty block.
std::optional<ns::Bytes> ProcQueries::memDataForPid(int32_t pid, uint64_t address, uint32_t size) {
    // The service's own memory holds other peers' data.
    if (pid <= 0 || isService(pid) || size == 0 || size > kMaxMemoryRead)
        return std::nullopt;
    return OCUtil::memDataForPid(pid, address, size);
}
