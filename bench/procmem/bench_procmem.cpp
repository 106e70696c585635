// The memory page's work on regions of another process, beside the tools and plain loops that do the same:
//  - the strings file of a 64 MiB and a 256 MiB region (read window by window from a child process, written
//    to the private temporary folder)  vs  GNU strings -a -n 2 -t x plus strings -a -n 2 -t x -e l over the
//    same bytes in a file (target: at least their speed), with the peak memory of each;
//  - the content search over every region of that child (the first search: each region read, searched as
//    it is read and kept)  vs  a bare walk of /proc/PID/maps with process_vm_readv and memmem (target: 1.5 or less).
// The bytes are this machine's shared libraries, one after another, repeated up to the size: code, tables and
// texts as a process holds them.
// The end reports each figure beside its baseline as a row of the bench table.

#include "MemBlock.h"
#include "OCUtil.h"
#include "RegionFile.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "RunQuiet.h"

namespace {

constexpr size_t kSizes[] = {size_t(64) << 20, size_t(256) << 20};

// Library bytes up to `size`.
std::vector<uint8_t> libraryBytes(size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    std::vector<std::string> files;
    const char* folder = "/usr/lib/x86_64-linux-gnu";
    if (DIR* d = ::opendir(folder)) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.find(".so") != std::string::npos && name.rfind("lib", 0) == 0)
                files.push_back(std::string(folder) + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        if (out.size() >= size)
            break;
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.insert(out.end(), bytes.begin(),
                   bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), size - out.size())));
    }
    while (!out.empty() && out.size() < size)
        out.insert(out.end(), out.begin(),
                   out.begin() + std::ptrdiff_t(std::min(out.size(), size - out.size())));
    out.resize(size);
    return out;
}

// A child that holds both regions (each in a mapping of its own) until the benchmark ends; their bytes are
// in a file each for the tools.
struct Holder {
    pid_t pid = -1;
    std::map<size_t, uint64_t> address; // by size
    std::map<size_t, std::string> file;
    std::string folder;

    Holder() {
        folder = std::string("/tmp/bench-procmem-") + std::to_string(::getpid());
        ::mkdir(folder.c_str(), 0700);
        for (size_t size : kSizes) {
            auto bytes = libraryBytes(size);
            void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED)
                return;
            std::memcpy(at, bytes.data(), size);
            address[size] = reinterpret_cast<uint64_t>(at);
            file[size] = folder + "/" + std::to_string(size >> 20) + ".bin";
            std::ofstream(file[size], std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
        }
        pid = ::fork();
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        for (const auto& [size, at] : address) // the child keeps them
            ::munmap(reinterpret_cast<void*>(at), size);
    }
    ~Holder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const auto& [size, path] : file)
            ::unlink(path.c_str());
        ::unlink((folder + "/out.txt").c_str());
        ::rmdir(folder.c_str());
    }
};

Holder& holder() {
    static Holder h;
    return h;
}

uint64_t statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return 0;
}

MemBlock regionOf(size_t size) {
    ulumex_mmblock_info info{};
    info.address = holder().address[size];
    info.size = uint32_t(size);
    info.prot = 3;
    return MemBlock(info, holder().pid);
}

void BM_StringsFile(benchmark::State& state) {
    const size_t size = size_t(state.range(0)) << 20;
    MemBlock block = regionOf(size);
    const std::string path = holder().folder + "/out.txt";
    uint64_t peakKb = 0;
    for (auto _ : state) {
        const uint64_t before = statusKb("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        auto outcome = RegionFile::writeStrings(
            path, size, [&](uint64_t o, void* b, size_t n) { return block.read(o, b, n); });
        if (!outcome)
            state.SkipWithError("the region could not be read");
        peakKb = std::max(peakKb, statusKb("VmHWM:") - std::min(before, statusKb("VmHWM:")));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["peak_extra_MiB"] = double(peakKb) / 1024.0;
}
BENCHMARK(BM_StringsFile)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GnuStrings(benchmark::State& state) {
    const size_t size = size_t(state.range(0)) << 20;
    const std::string& file = holder().file[size];
    for (auto _ : state) {
        runQuiet({"strings", "-a", "-n", "2", "-t", "x", file});
        runQuiet({"strings", "-a", "-n", "2", "-t", "x", "-e", "l", file});
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_GnuStrings)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const ns::Bytes kAbsent = [] {
    const std::string word = "a text no region holds 7f3a";
    return ns::Bytes(word.begin(), word.end());
}();

// The page's first search: its pass reads and keeps every region, searching each window as it arrives
// (find), then its filter asks every region (contains).
void BM_ContentSearch(benchmark::State& state) {
    const pid_t pid = holder().pid;
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<MemBlock>> blocks;
        for (const auto& r : OCUtil::walkMmblocks(pid))
            blocks.push_back(std::make_unique<MemBlock>(r, pid));
        for (auto& b : blocks)
            if (b->keepable())
                b->find(kAbsent);
        size_t found = 0;
        bytes = 0;
        for (auto& b : blocks) {
            if (auto data = b->data())
                bytes += data->size();
            found += b->contains(kAbsent).value_or(false) ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["MiB"] = double(bytes) / double(1 << 20);
}
BENCHMARK(BM_ContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A later search over the kept bytes, for another word each time (the blocks remember the last answer).
void BM_ContentSearchAgain(benchmark::State& state) {
    const pid_t pid = holder().pid;
    std::vector<std::unique_ptr<MemBlock>> blocks;
    for (const auto& r : OCUtil::walkMmblocks(pid))
        blocks.push_back(std::make_unique<MemBlock>(r, pid));
    for (auto& b : blocks)
        b->readOwn();
    ns::Bytes word = kAbsent;
    for (auto _ : state) {
        word.back() ^= 1;
        size_t found = 0;
        for (auto& b : blocks)
            found += b->contains(word).value_or(false) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ContentSearchAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The bare walk: the maps, then each readable region read in 4 MiB pieces into one buffer and searched.
void BM_BareReadvMemmem(benchmark::State& state) {
    const pid_t pid = holder().pid;
    std::vector<uint8_t> buffer((size_t(4) << 20) + kAbsent.size());
    for (auto _ : state) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        size_t found = 0;
        while (std::getline(maps, line)) {
            unsigned long long start = 0, end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3 || perms[0] != 'r')
                continue;
            size_t held = 0;
            for (uint64_t at = start; at < end;) {
                const size_t n = size_t(std::min<uint64_t>(end - at, uint64_t(4) << 20));
                iovec local{buffer.data() + held, n}, remote{reinterpret_cast<void*>(at), n};
                if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != ssize_t(n))
                    break;
                held += n;
                found += ::memmem(buffer.data(), held, kAbsent.data(), kAbsent.size()) ? 1 : 0;
                const size_t keep = std::min(held, kAbsent.size() - 1);
                std::memmove(buffer.data(), buffer.data() + held - keep, keep);
                held = keep;
                at += n;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_BareReadvMemmem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (holder().pid <= 0) {
        std::fprintf(stderr, "the holder process could not be made\n");
        return 1;
    }
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int mib : {64, 256}) {
        const std::string arg = "/" + std::to_string(mib) + "/iterations:3/real_time";
        const double ours = reporter.real("BM_StringsFile" + arg), gnu = reporter.real("BM_GnuStrings" + arg);
        if (ours > 0 && gnu > 0) {
            const double mb = double(mib) * 1.048576;
            // MB/s: a ratio above 1 is faster than the tools.
            reportFigure("strings file of a " + std::to_string(mib) +
                             " MiB region beside GNU strings -a -n 2 -t x, ASCII and -e l",
                         mb / (ours / 1000.0), mb / (gnu / 1000.0), "MB/s", atLeast(1.0));
            reportFigure("peak memory of the strings file of a " + std::to_string(mib) +
                             " MiB region beside GNU strings",
                         reporter.counter("BM_StringsFile" + arg, "peak_extra_MiB"),
                         reporter.counter("BM_GnuStrings" + arg, "peak_MiB"), "MiB");
        }
    }
    const double search = reporter.real("BM_ContentSearch"), bare = reporter.real("BM_BareReadvMemmem");
    if (search > 0 && bare > 0) {
        reportFigure("first content search of a process beside a bare process_vm_readv and memmem walk", search,
                     bare, "ms", atMost(1.5));
        reportFigure("later content search over the kept bytes beside the bare walk",
                     reporter.real("BM_ContentSearchAgain"), bare, "ms");
    }
    benchmark::Shutdown();
    return 0;
}
