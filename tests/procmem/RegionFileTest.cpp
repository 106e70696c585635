// The dump and strings files: written whole or not at all, beside their target and renamed onto it, 0600, a
// link at the target replaced and not written through, the strings folder checked for privacy.

#include "RegionFile.h"

#include "foundation/Settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the dump and strings writers on computed regions, each test in a new folder, and then
// inspects the whole folder as well as the target. region() derives each byte from its offset, so
// regionBytes() can build the expected file through the same reader. Comparing entries() with a
// literal list shows whether a temporary file stayed behind after success or failure. SetUp gives
// the folder mode 0700, which the strings tests depend on because writeStrings refuses a folder
// open to others.
std::string scratchFolder() {
    const char* root = std::getenv("TARVEX_TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/regionfile-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place and needs a terminated char array, so the pattern is
    // copied and its NUL added by hand.
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    return made ? made : "";
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order; without the sort, comparisons with literal lists could fail by
    // chance.
    std::sort(names.begin(), names.end());
    return names;
}

// A region of `size` bytes (i * 7 mod 251) whose reads fail from `failAt` on.
QXKProcMem::Reader region(uint64_t failAt = UINT64_MAX) {
    // A read that passes failAt is refused whole and leaves the buffer untouched; one that ends
    // exactly at failAt succeeds.
    return [failAt](uint64_t offset, void* buffer, size_t length) {
        if (offset + length > failAt)
            return false;
        auto* p = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < length; ++i)
            p[i] = uint8_t((offset + i) * 7 % 251);
        return true;
    };
}

std::string regionBytes(size_t size) {
    std::string s(size, '\0');
    region()(0, s.data(), size);
    return s;
}

class RegionFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = scratchFolder();
        ASSERT_FALSE(folder.empty());
        ::chmod(folder.c_str(), 0700);
    }
    std::string folder;
};

TEST_F(RegionFileTest, DumpReplacesALargerFileWithExactlyTheRegion) {
    const std::string path = folder + "/region.bin";
    // The old file is three windows long and the new region one window and 4097 bytes, so a
    // leftover tail would show in the comparison.
    writeFile(path, std::string(3 * QXKProcMem::kWindow, 'z'));
    const size_t size = QXKProcMem::kWindow + 4097;
    auto outcome = RegionFile::writeDump(path, size, region());
    ASSERT_TRUE(outcome) << outcome.detail;
    EXPECT_EQ(readAll(path), regionBytes(size));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"region.bin"});
}

TEST_F(RegionFileTest, AFailedReadOrWriteLeavesTheTargetAsItWas) {
    const std::string path = folder + "/kept.bin";
    writeFile(path, "earlier");
    // The read fails in the second window.
    auto outcome = RegionFile::writeDump(path, 2 * QXKProcMem::kWindow, region(QXKProcMem::kWindow + 10));
    EXPECT_EQ(outcome.status, RegionFile::Status::readFailed);
    EXPECT_EQ(readAll(path), "earlier");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"kept.bin"});

    // The file system refuses the write (a file size limit stands in for a full disk).
    struct sigaction ignore {
    }, previous{};
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With it
    // ignored, the write fails with an error the writer can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit drops, to 1 MiB, so it can be raised again without privileges; the 2 MiB
    // dump below must run into it.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    outcome = RegionFile::writeDump(path, 2 << 20, region());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(outcome.status, RegionFile::Status::writeFailed);
    EXPECT_FALSE(outcome.detail.empty());
    EXPECT_EQ(readAll(path), "earlier");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"kept.bin"});

    // A target that is a folder cannot be replaced.
    ASSERT_EQ(::mkdir((folder + "/dir.bin").c_str(), 0700), 0);
    // A regular file cannot be renamed onto a folder, and a missing parent leaves no place for the
    // temporary file. Both count as write failures.
    EXPECT_EQ(RegionFile::writeDump(folder + "/dir.bin", 16, region()).status,
              RegionFile::Status::writeFailed);
    EXPECT_EQ(RegionFile::writeDump(folder + "/missing/x.bin", 16, region()).status,
              RegionFile::Status::writeFailed);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"dir.bin", "kept.bin"}));
}

TEST_F(RegionFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
    const std::string victim = folder + "/victim";
    writeFile(victim, "untouched");
    const std::string path = folder + "/4096.txt";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // The literal is split because \x01AB would be read as one hex escape; the length 4 keeps the
    // final NUL.
    const std::string block = std::string("\x01"
                                          "AB\0",
                                          4);
    auto outcome = RegionFile::writeStrings(path, block.size(), [&](uint64_t o, void* b, size_t n) {
        std::memcpy(b, block.data() + o, n);
        return true;
    });
    ASSERT_TRUE(outcome) << outcome.detail;
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a surviving link and report the victim as
    // a regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(path), "[ASCII] 0X0000000000000001: AB\n");
    EXPECT_EQ(readAll(victim), "untouched");
}

TEST_F(RegionFileTest, StringsOnlyInAPrivateFolder) {
    auto read = [](uint64_t, void* b, size_t n) {
        std::memset(b, 'a', n);
        return true;
    };
    const std::string open = folder + "/open";
    // The umask may cut mkdir's mode: 077 would turn 0755 into a private 0700. The chmod that
    // follows sets the open mode regardless.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    EXPECT_EQ(RegionFile::writeStrings(open + "/1.txt", 8, read).status, RegionFile::Status::writeFailed);
    const std::string link = folder + "/link";
    // The link leads to the private folder itself, so the refusal is due to the link and not to
    // the mode behind it.
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_EQ(RegionFile::writeStrings(link + "/1.txt", 8, read).status, RegionFile::Status::writeFailed);
    EXPECT_TRUE(entries(open).empty());
    EXPECT_TRUE(RegionFile::writeStrings(folder + "/1.txt", 8, read));

    // The strings file of a region lies in the user's private temporary folder, named by its address.
    const std::string saved = ns::Settings::shared().tmpRoot();
    // Settings are shared by the whole process, so the earlier root is put back afterwards. The
    // file name carries the address in decimal.
    ns::Settings::shared().setTmpRoot(folder);
    EXPECT_EQ(RegionFile::stringsFilePath(4096),
              folder + "/tarvex-" + std::to_string(::geteuid()) + "/4096.txt");
    ns::Settings::shared().setTmpRoot(saved);
}

} // namespace
