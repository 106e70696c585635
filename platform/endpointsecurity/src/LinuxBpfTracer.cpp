#include "LinuxBpfTracer.h"
#include "LinuxMounts.h"
#include "LinuxProcInfo.h"
#include "MonotonicTime.h"
#include "TraceEvent.h"
#include "TracerSyscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if TARVEX_HAVE_BPF
#include "tvx_tracer.skel.h"
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

using namespace tracing;

namespace {

constexpr const char* kKernelBtf = "/sys/kernel/btf/vmlinux";

#if TARVEX_HAVE_BPF
// The event types each kind of record can become.
std::set<es_event_type_t> typesOfKind(uint32_t kind) {
    switch (kind) {
    case TVX_EXEC:
        return {ES_EVENT_TYPE_NOTIFY_EXEC};
    case TVX_EXIT:
        return {ES_EVENT_TYPE_NOTIFY_EXIT};
    case TVX_SIGNAL:
        return {ES_EVENT_TYPE_NOTIFY_SIGNAL};
    case TVX_MMAP:
        return {ES_EVENT_TYPE_NOTIFY_MMAP};
    case TVX_OPEN:
        return {ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN};
    case TVX_TRUNCATE:
        return {ES_EVENT_TYPE_NOTIFY_TRUNCATE};
    case TVX_LINK:
        return {ES_EVENT_TYPE_NOTIFY_LINK};
    case TVX_CHMOD:
        return {ES_EVENT_TYPE_NOTIFY_SETMODE};
    case TVX_CHOWN:
        return {ES_EVENT_TYPE_NOTIFY_SETOWNER};
    case TVX_SETXATTR:
        return {ES_EVENT_TYPE_NOTIFY_SETEXTATTR};
    case TVX_SETTIMES:
        return {ES_EVENT_TYPE_NOTIFY_SETATTRLIST};
    case TVX_SETFLAGS:
        return {ES_EVENT_TYPE_NOTIFY_SETFLAGS};
    case TVX_BIND:
        return {ES_EVENT_TYPE_NOTIFY_UIPC_BIND};
    case TVX_CONNECT:
        return {ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT};
    default:
        return {};
    }
}

// libbpf reports through one process-wide printer: its last warning explains a failed load.
std::mutex printMutex;
std::string lastLibbpfWarning;

int keepWarning(enum libbpf_print_level level, const char* format, va_list args) {
    if (level != LIBBPF_WARN)
        return 0;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(printMutex);
    lastLibbpfWarning = line;
    while (!lastLibbpfWarning.empty() && lastLibbpfWarning.back() == '\n')
        lastLibbpfWarning.pop_back();
    return 0;
}

struct KeyIno {
    uint32_t dev;
    uint32_t pad;
    uint64_t ino;
    bool operator<(const KeyIno& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
#endif

} // namespace

#if TARVEX_HAVE_BPF
struct LinuxBpfTracer::State {
    tvx_tracer* skel = nullptr;
    ring_buffer* rb = nullptr;
    std::map<bpf_program*, bpf_link*> links;
    std::set<bpf_program*> absent; // at the exit of a system call this kernel does not have
    uint64_t droppedSeen[TVX_KINDS] = {};
    // Runs the kernel skipped of each program at a system call's exit, as last looked at, and when.
    std::map<bpf_program*, uint64_t> missesSeen;
    uint64_t missesCheckedNs = 0;
    uint64_t skipped = 0; // runs skipped since the last drain, and their types
    std::set<es_event_type_t> skippedTypes;
    std::set<KeyIno> scopeDirs;
    std::set<uint32_t> scopeDevs;
    std::set<KeyIno> muted;
    const MessageSink* sink = nullptr;
    const StampSink* stamps = nullptr;
    size_t left = 0; // records this drain may still read
    bool processesTraced = false; // exec and exit were traced at the last drain
    LinuxBpfTracer* owner = nullptr;

    ~State() {
        std::vector<bpf_link*> all;
        for (auto& [prog, link] : links)
            all.push_back(link);
        destroyLinks(std::move(all));
        if (rb)
            ring_buffer__free(rb);
        if (skel)
            tvx_tracer__destroy(skel);
    }

    static int onRecord(void* ctx, void* data, size_t size) {
        auto* self = static_cast<State*>(ctx);
        if (TraceDecoder::isStamp(data, size)) {
            TraceStamp stamp;
            if (self->stamps && self->owner->decoder_.decodeStamp(data, size, stamp))
                (*self->stamps)(stamp);
            return --self->left == 0 ? -1 : 0;
        }
        uint64_t ns = 0;
        std::unique_ptr<es_message_t> msg = self->owner->decoder_.decode(data, size, &ns);
        if (msg && self->sink)
            (*self->sink)(std::move(msg), ns);
        // A negative answer stops the read after this record (which counts as read).
        return --self->left == 0 ? -1 : 0;
    }
};
#else
struct LinuxBpfTracer::State {};
#endif

LinuxBpfTracer::LinuxBpfTracer() = default;

LinuxBpfTracer::~LinuxBpfTracer() {
    close();
}

const std::set<es_event_type_t>& LinuxBpfTracer::traceableTypes() {
    static const std::set<es_event_type_t> types = [] {
        std::set<es_event_type_t> t = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                                       ES_EVENT_TYPE_NOTIFY_SIGNAL};
        for (const SyscallGroup& g : syscallGroups())
            t.insert(g.type);
        return t;
    }();
    return types;
}

std::string LinuxBpfTracer::describe(const std::set<es_event_type_t>& types) {
    static const std::map<es_event_type_t, const char*> names = {
        {ES_EVENT_TYPE_NOTIFY_EXEC, "exec (arguments)"},
        {ES_EVENT_TYPE_NOTIFY_EXIT, "exit"},
        {ES_EVENT_TYPE_NOTIFY_SIGNAL, "signal"},
        {ES_EVENT_TYPE_NOTIFY_MMAP, "mmap"},
        {ES_EVENT_TYPE_NOTIFY_OPEN, "open (mode)"},
        {ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN, "device open"},
        {ES_EVENT_TYPE_NOTIFY_TRUNCATE, "truncate"},
        {ES_EVENT_TYPE_NOTIFY_LINK, "link"},
        {ES_EVENT_TYPE_NOTIFY_SETMODE, "chmod"},
        {ES_EVENT_TYPE_NOTIFY_SETOWNER, "chown"},
        {ES_EVENT_TYPE_NOTIFY_SETEXTATTR, "setxattr"},
        {ES_EVENT_TYPE_NOTIFY_SETATTRLIST, "set times"},
        {ES_EVENT_TYPE_NOTIFY_SETFLAGS, "set flags"},
        {ES_EVENT_TYPE_NOTIFY_UIPC_BIND, "local-socket bind"},
        {ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT, "local-socket connect"},
    };
    std::string out;
    for (es_event_type_t t : types) {
        auto it = names.find(t);
        if (it == names.end())
            continue;
        if (!out.empty())
            out += ", ";
        out += it->second;
    }
    return out;
}

int LinuxBpfTracer::open(size_t ringBytes) {
    if (state_)
        return 0;
    failure_.clear();
#if !TARVEX_HAVE_BPF
    (void)ringBytes;
    failure_ = "built without kernel tracing";
    return ENOTSUP;
#else
    if (::access(kKernelBtf, R_OK) != 0) {
        failure_ = std::string("no kernel BTF at ") + kKernelBtf;
        return ENOENT;
    }
    libbpf_set_print(keepWarning);
    auto state = std::make_unique<State>();
    state->owner = this;
    // Twice at most: a kernel that refuses the ring buffer's warm-up (it loops with a helper that the other
    // programs do not need) gets the other programs without it. libbpf loads an object once, whether that
    // succeeds or not, so each try opens the programs afresh.
    bool warm = true;
    int err = 0;
    std::string warmRefused;
    for (int attempt = 0; attempt < 2; ++attempt) {
        warm = attempt == 0;
        if (state->skel)
            tvx_tracer__destroy(state->skel);
        state->skel = tvx_tracer__open();
        if (!state->skel) {
            err = errno ? errno : EINVAL;
            failure_ = std::string("the tracing programs could not be opened: ") + strerror(err);
            return err;
        }
        bpf_map__set_max_entries(state->skel->maps.events, static_cast<uint32_t>(ringBytes));
        state->skel->rodata->droppable_limit = ringBytes / 2;
        if (!warm)
            bpf_program__set_autoload(state->skel->progs.tvx_warm, false);
        else if (refuseWarmUp_)
            bpf_program__set_flags(state->skel->progs.tvx_warm, 1u << 31); // a flag no kernel knows
        {
            std::lock_guard<std::mutex> lock(printMutex);
            lastLibbpfWarning.clear();
        }
        err = tvx_tracer__load(state->skel);
        if (!err)
            break;
        err = err < 0 ? -err : err;
        if (err == EPERM || err == EACCES)
            break; // tracing is not permitted at all: the same refusal again without the warm-up
        std::lock_guard<std::mutex> lock(printMutex);
        warmRefused = strerror(err) + (lastLibbpfWarning.empty() ? "" : " (" + lastLibbpfWarning + ")");
    }
    if (err) {
        std::lock_guard<std::mutex> lock(printMutex);
        failure_ = (err == EPERM || err == EACCES ? std::string("BPF not permitted")
                                                  : std::string("the kernel refused the tracing programs: ") +
                                                        strerror(err)) +
                   (lastLibbpfWarning.empty() ? "" : " (" + lastLibbpfWarning + ")");
        return err;
    }
    state->rb = ring_buffer__new(bpf_map__fd(state->skel->maps.events), &State::onRecord, state.get(), nullptr);
    if (!state->rb) {
        err = errno ? errno : ENOMEM;
        failure_ = std::string("no ring buffer: ") + strerror(err);
        return err;
    }
    if (warm)
        warmRing(*state);
    notice_ =
        warm ? std::string()
             : "tracing runs without the ring buffer's warm-up, which the kernel refused: " + warmRefused;
    state_ = std::move(state);
    applied_.clear();
    applyScope();
    setMutedPrefixes(mutedPrefixes_);
    return 0;
#endif
}

#if TARVEX_HAVE_BPF
void LinuxBpfTracer::warmRing(State& state) {
    // Reserves one page after another until the buffer is full; the records were discarded, so
    // that reading them only moves past them.
    LIBBPF_OPTS(bpf_test_run_opts, run);
    if (bpf_prog_test_run_opts(bpf_program__fd(state.skel->progs.tvx_warm), &run) == 0)
        ring_buffer__consume(state.rb);
}
#endif

void LinuxBpfTracer::close() {
    state_.reset();
    notice_.clear();
    applied_.clear();
    mutesApplied_ = false;
}

bool LinuxBpfTracer::apply(const std::set<es_event_type_t>& events,
                           const std::set<es_event_type_t>& stamped) {
    if (!state_)
        return events.empty();
#if TARVEX_HAVE_BPF
    tvx_tracer* skel = state_->skel;
    __atomic_store_n(&skel->bss->want_file_open, events.count(ES_EVENT_TYPE_NOTIFY_OPEN) ? 1u : 0u,
                     __ATOMIC_RELAXED);
    __atomic_store_n(&skel->bss->want_device_open, events.count(ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN) ? 1u : 0u,
                     __ATOMIC_RELAXED);

    // Every program with whether a type wants it, and the programs each type needs.
    std::map<bpf_program*, bool> wanted;
    std::map<bpf_program*, int> callOf;
    std::map<es_event_type_t, std::vector<bpf_program*>> programsOf = {
        {ES_EVENT_TYPE_NOTIFY_EXEC, {skel->progs.tvx_exec}},
        {ES_EVENT_TYPE_NOTIFY_EXIT, {skel->progs.tvx_exit}},
        {ES_EVENT_TYPE_NOTIFY_SIGNAL, {skel->progs.tvx_signal}},
    };
    for (const SyscallGroup& g : syscallGroups())
        for (const SyscallProgram& p : g.programs)
            if (bpf_program* prog = bpf_object__find_program_by_name(skel->obj, p.name)) {
                programsOf[g.type].push_back(prog);
                callOf[prog] = p.call;
            }
    for (const auto& [type, programs] : programsOf)
        for (bpf_program* prog : programs)
            wanted[prog] = wanted[prog] || events.count(type) != 0;
    for (const SyscallGroup& g : stampGroups())
        for (const SyscallProgram& p : g.programs)
            if (bpf_program* prog = bpf_object__find_program_by_name(skel->obj, p.name)) {
                callOf[prog] = p.call;
                wanted[prog] = wanted[prog] || stamped.count(g.type) != 0;
            }
    auto attach = [&](bpf_program* prog) -> bpf_link* {
        if (refused_.count(bpf_program__name(prog)))
            return nullptr;
        if (!callOf.count(prog))
            return bpf_program__attach(prog);
        return attachSyscallEvent(prog, syscallEventOf(prog));
    };
    bool ok = true;
    std::vector<bpf_link*> removed;
    uint64_t fallback[sizeof skel->bss->want_syscalls / sizeof(uint64_t)] = {};
    for (const auto& [prog, want] : wanted) {
        auto it = state_->links.find(prog);
        bool have = it != state_->links.end();
        if (want && !have && !state_->absent.count(prog)) {
            bpf_link* link = attach(prog);
            if (!link) {
                bool isCall = callOf.count(prog) != 0;
                // A call that this kernel does not have (a newer one) is never made: nothing is missed.
                // Other calls whose own program cannot attach go to the program at every call's end.
                if (isCall && !refused_.count(bpf_program__name(prog)) && syscallEventMissing(syscallEventOf(prog)))
                    state_->absent.insert(prog);
                else if (isCall)
                    fallback[callOf[prog] / 64] |= uint64_t(1) << (callOf[prog] % 64);
                else
                    ok = false;
                continue;
            }
            state_->links.emplace(prog, link);
        } else if (!want && have) {
            removed.push_back(it->second);
            state_->links.erase(it);
        }
    }
    // The program at every call's end, for the calls left; a call whose own program attached since
    // is taken off its set only now, so that none of its calls is missed in between.
    bool anyFallback = false;
    for (size_t i = 0; i < std::size(fallback); ++i) {
        __atomic_store_n(&skel->bss->want_syscalls[i], fallback[i], __ATOMIC_RELAXED);
        anyFallback = anyFallback || fallback[i];
    }
    bpf_program* everyCall = skel->progs.tvx_sys_exit;
    auto every = state_->links.find(everyCall);
    if (anyFallback && every == state_->links.end()) {
        if (bpf_link* link = attach(everyCall))
            state_->links.emplace(everyCall, link);
    } else if (!anyFallback && every != state_->links.end()) {
        removed.push_back(every->second);
        state_->links.erase(every);
    }
    destroyLinks(std::move(removed));
    skippedRuns(true); // those of the programs just taken off are told by the next drain
    bool everyAttached = state_->links.count(everyCall) != 0;
    auto gives = [&](bpf_program* prog) {
        if (state_->links.count(prog) || state_->absent.count(prog))
            return true;
        auto call = callOf.find(prog);
        return call != callOf.end() && everyAttached &&
               (fallback[call->second / 64] & (uint64_t(1) << (call->second % 64))) != 0;
    };
    // Only what the attached programs give: a caller relying on a type must not be told it comes.
    applied_.clear();
    for (es_event_type_t t : events) {
        auto it = programsOf.find(t);
        if (it != programsOf.end() && std::all_of(it->second.begin(), it->second.end(), gives))
            applied_.insert(t);
        else if (it != programsOf.end())
            ok = false;
    }
    // Opens of a kind given only in part come from file events: the programs that did attach leave them
    // out in the kernel rather than writing a record of every open for user space to drop.
    if (!applied_.count(ES_EVENT_TYPE_NOTIFY_OPEN))
        __atomic_store_n(&skel->bss->want_file_open, 0u, __ATOMIC_RELAXED);
    if (!applied_.count(ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN))
        __atomic_store_n(&skel->bss->want_device_open, 0u, __ATOMIC_RELAXED);
    return ok;
#else
    (void)stamped;
    return false;
#endif
}

void LinuxBpfTracer::setScope(const std::vector<std::string>& folders) {
    if (folders == folders_ && state_)
        return;
    folders_ = folders;
    applyScope();
}

void LinuxBpfTracer::applyScope() {
    decoder_.setFolders(folders_);
#if TARVEX_HAVE_BPF
    if (!state_)
        return;
    // The new scope is added before the old one goes, so that nothing in both is missed meanwhile.
    tvx_tracer* skel = state_->skel;
    std::set<KeyIno> dirs;
    std::set<uint32_t> devs;
    if (!folders_.empty()) {
        for (const std::string& f : folders_) {
            struct stat st {};
            if (::stat(f.c_str(), &st) == 0)
                dirs.insert(KeyIno{LinuxMounts::kernelDevice(st.st_dev), 0, st.st_ino});
        }
    } else {
        LinuxMounts mounts;
        mounts.load();
        for (const LinuxMounts::Mount& m : mounts.mounts())
            if (LinuxMounts::isLocalFilesystem(m.type))
                devs.insert(m.dev);
    }
    const uint8_t one = 1;
    for (const KeyIno& k : dirs)
        bpf_map__update_elem(skel->maps.scope_dirs, &k, sizeof k, &one, sizeof one, BPF_ANY);
    for (uint32_t dev : devs)
        bpf_map__update_elem(skel->maps.scope_devs, &dev, sizeof dev, &one, sizeof one, BPF_ANY);
    __atomic_store_n(&skel->bss->scope_folders, folders_.empty() ? 0u : 1u, __ATOMIC_RELAXED);
    for (const KeyIno& k : state_->scopeDirs)
        if (!dirs.count(k))
            bpf_map__delete_elem(skel->maps.scope_dirs, &k, sizeof k, 0);
    for (uint32_t dev : state_->scopeDevs)
        if (!devs.count(dev))
            bpf_map__delete_elem(skel->maps.scope_devs, &dev, sizeof dev, 0);
    state_->scopeDirs = std::move(dirs);
    state_->scopeDevs = std::move(devs);
#endif
}

void LinuxBpfTracer::setMutedPrefixes(const std::vector<std::string>& prefixes) {
    if (prefixes == mutedPrefixes_ && state_ && mutesApplied_)
        return;
    mutedPrefixes_ = prefixes;
    decoder_.setMutedPrefixes(prefixes);
#if TARVEX_HAVE_BPF
    if (!state_)
        return;
    mutesApplied_ = true;
    for (const KeyIno& k : state_->muted)
        bpf_map__delete_elem(state_->skel->maps.muted_exes, &k, sizeof k, 0);
    state_->muted.clear();
    __atomic_store_n(&state_->skel->bss->mute_count, 0u, __ATOMIC_RELAXED);
    if (prefixes.empty())
        return;
    // The running processes whose executable is muted; later ones are added at their exec.
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (!end || *end || pid <= 0)
                continue;
            std::string exe = LinuxProcInfo::executable(static_cast<pid_t>(pid));
            struct stat st {};
            if (exe.empty() || !decoder_.isMutedPath(exe) || ::stat(exe.c_str(), &st) != 0)
                continue;
            muteExecutable(LinuxMounts::kernelDevice(st.st_dev), st.st_ino);
        }
        ::closedir(proc);
    }
#endif
}

void LinuxBpfTracer::muteExecutable(uint32_t dev, uint64_t ino) {
#if TARVEX_HAVE_BPF
    KeyIno k{dev, 0, ino};
    if (!state_ || state_->muted.count(k))
        return;
    const uint8_t one = 1;
    if (bpf_map__update_elem(state_->skel->maps.muted_exes, &k, sizeof k, &one, sizeof one, BPF_ANY) == 0) {
        state_->muted.insert(k);
        __atomic_store_n(&state_->skel->bss->mute_count, static_cast<uint32_t>(state_->muted.size()),
                         __ATOMIC_RELAXED);
    }
#else
    (void)dev;
    (void)ino;
#endif
}

void LinuxBpfTracer::quietUntil(uint64_t monotonicNs) {
#if TARVEX_HAVE_BPF
    if (state_)
        __atomic_store_n(&state_->skel->bss->quiet_until_ns, monotonicNs, __ATOMIC_SEQ_CST);
#else
    (void)monotonicNs;
#endif
}

int LinuxBpfTracer::fd() const {
#if TARVEX_HAVE_BPF
    // The buffer's own descriptor, not libbpf's epoll set: poll() on it looks at what is waiting
    // each time, so that records written without a wake-up are seen at the next poll.
    return state_ ? bpf_map__fd(state_->skel->maps.events) : -1;
#else
    return -1;
#endif
}

uint64_t LinuxBpfTracer::drain(const MessageSink& sink, std::set<es_event_type_t>* lostTypes, size_t most,
                               bool* more, const StampSink* stamps) {
    uint64_t lost = 0;
    if (more)
        *more = false;
#if TARVEX_HAVE_BPF
    if (!state_)
        return 0;
    // The executable the decoder keeps for each process stays current only while every exec and
    // exit is read; else what /proc tells is taken afresh in each run.
    tvx_tracer* skel = state_->skel;
    bool processesTraced = state_->links.count(skel->progs.tvx_exec) && state_->links.count(skel->progs.tvx_exit);
    if (!processesTraced || !state_->processesTraced)
        decoder_.forgetExecutables();
    state_->processesTraced = processesTraced;
    state_->sink = &sink;
    state_->stamps = stamps;
    state_->left = most ? most : SIZE_MAX;
    ring_buffer__consume(state_->rb);
    if (more)
        *more = state_->left == 0;
    state_->sink = nullptr;
    state_->stamps = nullptr;
    for (const auto& [dev, ino] : decoder_.takeNewlyMuted())
        muteExecutable(dev, ino);
    for (uint32_t kind = 1; kind < TVX_KINDS; ++kind) {
        uint64_t now = __atomic_load_n(&state_->skel->bss->dropped[kind], __ATOMIC_RELAXED);
        uint64_t delta = now - state_->droppedSeen[kind];
        state_->droppedSeen[kind] = now;
        if (!delta)
            continue;
        lost += delta;
        if (kind == TVX_EXEC || kind == TVX_EXIT)
            decoder_.forgetExecutables();
        if (lostTypes)
            for (es_event_type_t t : typesOfKind(kind))
                lostTypes->insert(t);
    }
    skippedRuns(false);
    lost += std::exchange(state_->skipped, 0);
    if (lostTypes)
        lostTypes->insert(state_->skippedTypes.begin(), state_->skippedTypes.end());
    state_->skippedTypes.clear();
#else
    (void)sink;
    (void)lostTypes;
    (void)most;
    (void)stamps;
#endif
    return lost;
}

void LinuxBpfTracer::skippedRuns(bool now) {
#if TARVEX_HAVE_BPF
    // The kernel does not run a program at a system call's exit on a processor where another BPF
    // program, or a BPF call preempted there, is under way; such calls are counted only in the
    // program's own figures (where the kernel counts them, from Linux 6.7). Looked at a few times a
    // second, they are told as lost like the rest: all calls of the program's kind, whether they
    // would have given a record or not, so an upper bound.
    const uint64_t ns = monotonicNs();
    if (!now && ns - state_->missesCheckedNs < 200000000u)
        return;
    state_->missesCheckedNs = ns;
    std::map<bpf_program*, uint64_t> skipped; // a program that serves several types is looked at once
    for (const SyscallGroup& g : syscallGroups())
        for (const SyscallProgram& p : g.programs) {
            bpf_program* prog = bpf_object__find_program_by_name(state_->skel->obj, p.name);
            // Those attached; when asked `now` (after programs were taken off), every one.
            if (!prog || (!now && !state_->links.count(prog)))
                continue;
            auto [it, first] = skipped.emplace(prog, 0);
            if (first) {
                bpf_prog_info info {};
                __u32 length = sizeof info;
                uint64_t& seen = state_->missesSeen[prog];
                if (bpf_obj_get_info_by_fd(bpf_program__fd(prog), &info, &length) == 0 &&
                    info.recursion_misses > seen) {
                    it->second = info.recursion_misses - seen;
                    seen = info.recursion_misses;
                    state_->skipped += it->second;
                }
            }
            if (it->second)
                state_->skippedTypes.insert(g.type);
        }
#else
    (void)now;
#endif
}

std::vector<uint32_t> LinuxBpfTracer::programIds() const {
    std::vector<uint32_t> ids;
#if TARVEX_HAVE_BPF
    if (!state_)
        return ids;
    bpf_program* prog;
    bpf_object__for_each_program(prog, state_->skel->obj) {
        int fd = bpf_program__fd(prog);
        bpf_prog_info info{};
        uint32_t len = sizeof info;
        if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0)
            ids.push_back(info.id);
    }
#endif
    return ids;
}

std::vector<uint32_t> LinuxBpfTracer::linkIds() const {
    std::vector<uint32_t> ids;
#if TARVEX_HAVE_BPF
    if (!state_)
        return ids;
    for (const auto& [prog, link] : state_->links) {
        bpf_link_info info{};
        uint32_t len = sizeof info;
        if (bpf_obj_get_info_by_fd(bpf_link__fd(link), &info, &len) == 0)
            ids.push_back(info.id);
    }
#endif
    return ids;
}
