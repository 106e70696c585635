// The memory page's work on a live fixture process that maps known strings: its regions against its maps,
// the content search, the dump against a plain process_vm_readv read, the strings file against a golden
// file, and a 1 GiB sparse region extracted in bounded memory.

#include "MemBlock.h"
#include "OCUtil.h"
#include "QXKProcMem.h"
#include "RegionFile.h"

#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Mapping {
    uint64_t address = 0, size = 0;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak and current resident size of this process, in KiB.
uint64_t statusKb(const char* key) {
    std::istringstream in(readAll("/proc/self/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return 0;
}

class FixtureProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("TARVEX_PROC_ROOT");
        int out[2], in[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(PROCMEM_FIXTURE, PROCMEM_FIXTURE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        hold = in[1];
        std::string text;
        char buf[512];
        while (text.find("ready\n") == std::string::npos) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            ASSERT_GT(n, 0) << "the fixture did not start";
            text.append(buf, size_t(n));
        }
        ::close(out[0]);
        std::istringstream lines(text);
        std::string name, address, size;
        while (lines >> name && name != "ready" && lines >> address >> size)
            maps[name] = {std::strtoull(address.c_str(), nullptr, 16),
                          std::strtoull(size.c_str(), nullptr, 16)};
        ASSERT_EQ(maps.size(), 3u);
        // Reading another process's memory needs the right to trace it.
        char probe;
        iovec local{&probe, 1}, remote{reinterpret_cast<void*>(maps["text"].address), 1};
        if (::process_vm_readv(child, &local, 1, &remote, 1, 0) != 1)
            GTEST_SKIP() << "reading another process's memory is not permitted here";
    }
    void TearDown() override {
        if (hold >= 0)
            ::close(hold); // the fixture ends when its input closes
        if (child > 0) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == 0) {
                ::usleep(100000);
                if (::waitpid(child, &status, WNOHANG) == 0) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                }
            }
        }
    }

    MemBlock blockAt(uint64_t address) const {
        for (const auto& r : OCUtil::walkMmblocks(child))
            if (r.address == address)
                return MemBlock(r, child);
        ADD_FAILURE() << "no region at " << std::hex << address;
        return MemBlock(ulumex_mmblock_info{}, child);
    }

    std::string scratch(const std::string& name) const {
        const char* root = std::getenv("TARVEX_TMPDIR");
        return std::string(root && *root ? root : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
    }

    pid_t child = -1;
    int hold = -1;
    std::map<std::string, Mapping> maps;
};

// The searches and scans of the fixture's sparse gibibyte take a second here but many minutes with every byte
// checked by a sanitizer; those runs cover the rest of the live tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_GIBIBYTE_SCANS() GTEST_SKIP() << "a gibibyte scanned byte by byte under a sanitizer"
#else
#define SKIP_GIBIBYTE_SCANS() (void)0
#endif

TEST_F(FixtureProcess, RegionsAreTheMapsInChunksBelow4GiB) {
    struct Want {
        uint64_t address, size;
        uint32_t prot;
        std::string path;
    };
    std::vector<Want> want;
    std::istringstream in(readAll("/proc/" + std::to_string(child) + "/maps"));
    std::string line;
    while (std::getline(in, line)) {
        uint64_t start = 0, end = 0;
        auto dash = line.find('-'), space = line.find(' ');
        std::from_chars(line.data(), line.data() + dash, start, 16);
        std::from_chars(line.data() + dash + 1, line.data() + space, end, 16);
        const std::string perms = line.substr(space + 1, 4);
        const uint32_t prot =
            (perms[0] == 'r' ? 1u : 0u) | (perms[1] == 'w' ? 2u : 0u) | (perms[2] == 'x' ? 4u : 0u);
        // The path: the sixth field to the end of the line.
        std::istringstream fields(line);
        std::string f;
        for (int i = 0; i < 5; ++i)
            fields >> f;
        std::string path;
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        for (uint64_t a = start; a < end;) {
            const uint64_t n = std::min<uint64_t>(end - a, 0xFFFFF000ull);
            want.push_back({a, n, prot, path});
            a += n;
        }
    }
    const auto got = OCUtil::walkMmblocks(child);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].address, want[i].address) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].prot, want[i].prot) << i;
        EXPECT_EQ(std::string(got[i].path), want[i].path) << i;
    }
    // The 5 GiB reservation comes in chunks that a 32-bit size can carry.
    const auto& large = maps["large"];
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& r) {
        return r.size == 0xFFFFF000u && r.address + r.size > large.address &&
               r.address < large.address + large.size;
    }));
}

TEST_F(FixtureProcess, ContentSearchFindsExactlyTheFixturesRegions) {
    SKIP_GIBIBYTE_SCANS();
    std::vector<std::unique_ptr<MemBlock>> blocks;
    for (const auto& r : OCUtil::walkMmblocks(child))
        blocks.push_back(std::make_unique<MemBlock>(r, child));
    // As the page searches: the first search reads each region, looking for the word as its bytes arrive;
    // later ones look in the kept bytes. Unreadable and large regions have no bytes.
    auto regionsWith = [&](const std::string& word) {
        std::vector<uint64_t> found;
        const ns::Bytes pattern(word.begin(), word.end());
        for (auto& b : blocks) {
            if (b->find(pattern).value_or(false))
                found.push_back(b->mmblk.address);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(regionsWith("BLACK-JADE-1024"), std::vector<uint64_t>{maps["text"].address});
    // The sparse region is above what a region may keep: it is searched window by window.
    std::vector<uint64_t> both{maps["text"].address, maps["sparse"].address};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(regionsWith("BLACK-JADE"), both);
    const std::string utf16("H\0I\0D\0D\0E\0N\0", 12);
    EXPECT_EQ(regionsWith(utf16), std::vector<uint64_t>{maps["text"].address});
    EXPECT_TRUE(regionsWith("no such text in the fixture").empty());
    // The bytes were read once and kept; a region too large to keep was not.
    const MemBlock* text = nullptr;
    for (auto& b : blocks)
        if (b->mmblk.address == maps["text"].address)
            text = b.get();
    ASSERT_NE(text, nullptr);
    auto kept = text->data();
    ASSERT_TRUE(kept);
    regionsWith("BLACK-JADE");
    EXPECT_EQ(text->data(), kept);
}

TEST_F(FixtureProcess, DumpEqualsAPlainRead) {
    MemBlock block = blockAt(maps["text"].address);
    std::string reference(block.size(), '\0');
    iovec local{reference.data(), reference.size()},
        remote{reinterpret_cast<void*>(block.mmblk.address), reference.size()};
    ASSERT_EQ(::process_vm_readv(child, &local, 1, &remote, 1, 0), ssize_t(reference.size()));
    const std::string path = scratch("dump") + ".bin";
    auto outcome = RegionFile::writeDump(path, block.size(),
                                         [&](uint64_t o, void* b, size_t n) { return block.read(o, b, n); });
    ASSERT_TRUE(outcome) << outcome.detail;
    EXPECT_EQ(readAll(path), reference);
    ::unlink(path.c_str());
}

TEST_F(FixtureProcess, StringsFileEqualsTheGoldenFile) {
    MemBlock block = blockAt(maps["text"].address);
    const std::string folder = scratch("strings");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/" + std::to_string(block.mmblk.address) + ".txt";
    auto outcome = RegionFile::writeStrings(
        path, block.size(), [&](uint64_t o, void* b, size_t n) { return block.read(o, b, n); });
    ASSERT_TRUE(outcome) << outcome.detail;
    const std::string golden = readAll(PROCMEM_GOLDEN_DIR "/fixture-text.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(readAll(path), golden);
    // The same lines from the region's bytes in memory.
    QXKProcMem mem;
    mem.findStr(*block.readOwn());
    EXPECT_EQ(mem.str, golden);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

TEST_F(FixtureProcess, ASparseGibibyteIsExtractedInBoundedMemory) {
    SKIP_GIBIBYTE_SCANS();
    const Mapping sparse = maps["sparse"];
    MemBlock block = blockAt(sparse.address);
    ASSERT_EQ(block.size(), sparse.size);
    EXPECT_FALSE(block.keepable());
    const std::string folder = scratch("sparse");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/sparse.txt";
    const uint64_t before = statusKb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    auto outcome = RegionFile::writeStrings(
        path, block.size(), [&](uint64_t o, void* b, size_t n) { return block.read(o, b, n); });
    const uint64_t peak = statusKb("VmHWM:");
    ASSERT_TRUE(outcome) << outcome.detail;
    char line[80];
    std::snprintf(line, sizeof line, "[ASCII] 0X%016llx: BLACK-JADE-LAKE\n",
                  static_cast<unsigned long long>(sparse.size - 64));
    EXPECT_EQ(readAll(path), line);
    // Bounded by the windows, far below the region (the peak counts the whole process).
    EXPECT_LT(peak, before + 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

} // namespace
