// The live backend's file events in the test's own folders, and the fanotify groups they come from:
// the marks a subscription needs, the events of each change, and one read of many changes.

#include "LinuxEsBackend.h"
#include "LinuxFanotify.h"
#include "LiveBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <set>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace estest;

namespace {

std::string hexInode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    char buf[32];
    snprintf(buf, sizeof buf, "ino:%lx ", static_cast<unsigned long>(st.st_ino));
    return buf;
}

} // namespace

TEST(LinuxBackendUnits, JoinsDirectoryAndNameWithOneSlash) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/", "x", "/x"},      {"/tmp", "x", "/tmp/x"}, {"/tmp/", "x", "/tmp/x"},
        {"/tmp", ".", "/tmp"}, {"/tmp", "", "/tmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinuxFanotify::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(LinuxBackendUnits, MarksOnlyWhatTheSubscriptionNeeds) {
    using Set = std::set<es_event_type_t>;
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{}, true), 0u);
    // Process events come from the process connector: no file marks at all.
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT}, true),
              0u);
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_OPEN}), 0u);
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CREATE}, true),
              uint64_t(FAN_CREATE | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_RENAME}, false),
              uint64_t(FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR));
    // Closes follow renames, so that a changed file closed under a new name is known as changed.
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CLOSE}, true),
              uint64_t(FAN_CLOSE_WRITE | FAN_MODIFY | FAN_RENAME | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CLOSE}, false),
              uint64_t(FAN_CLOSE_WRITE | FAN_MODIFY | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_AUTH_OPEN}), uint64_t(FAN_OPEN_PERM | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_AUTH_EXEC}), uint64_t(FAN_OPEN_EXEC_PERM));
    // Types that Linux has no source for mark nothing.
    EXPECT_EQ(
        LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_SIGNAL, ES_EVENT_TYPE_NOTIFY_MMAP,
                                         ES_EVENT_TYPE_NOTIFY_TRUNCATE, ES_EVENT_TYPE_NOTIFY_LINK,
                                         ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN, ES_EVENT_TYPE_NOTIFY_UIPC_BIND},
                                     true),
        0u);
}

TEST_F(LiveBackend, FileChangesInTheWatchedFolderYieldTheirEvents) {
    connect({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK,
             ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_READDIR,
             ES_EVENT_TYPE_NOTIFY_SETMODE});
    // Only the test's folder is marked, never a whole filesystem.
    auto marks = fanotifyMarks();
    ASSERT_FALSE(marks.empty());
    bool readsOfFilesIgnored = false;
    for (const std::string& m : marks) {
        EXPECT_EQ(m.rfind("fanotify " + hexInode(folder_.path()), 0), 0u) << m;
        size_t ignored = m.find("ignored_mask:");
        if (ignored != std::string::npos && (std::stoul(m.substr(ignored + 13), nullptr, 16) & FAN_ACCESS))
            readsOfFilesIgnored = true;
    }
    // Directory reads are wanted; reads of files stay in the kernel.
    EXPECT_TRUE(readsOfFilesIgnored || !LinuxFanotify::kernelAtLeast(6, 0));

    TempFolder elsewhere;
    const std::string a = folder_.file("a"), b = folder_.file("b"), d = folder_.file("d");
    {
        std::ofstream(elsewhere.file("unwatched")) << "x";
        int fd = ::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    auto is = [&](es_event_type_t type) {
        return [type](const es_message_t& m) { return m.event_type == type; };
    };
    es_message_t m;
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && x.event.create.new_path.filename == "a";
        },
        &m));
    EXPECT_EQ(m.event.create.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
    EXPECT_EQ(m.event.create.new_path.dir.path, folder_.path());
    EXPECT_EQ(m.event.create.new_path.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(pidOf(m), getpid());
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && x.event.open.file.path == a;
    }));
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == a;
        },
        &m));
    EXPECT_TRUE(m.event.close.modified);

    // Opened for writing and closed unchanged.
    {
        int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == a &&
               !x.event.close.modified;
    }));

    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) { return x.event_type == ES_EVENT_TYPE_NOTIFY_SETMODE; }, &m));
    EXPECT_EQ(m.event.setmode.target.path, a);
    EXPECT_EQ(m.event.setmode.mode & 07777u, 0600u);

    ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    ASSERT_TRUE(recorder_.waitFor(is(ES_EVENT_TYPE_NOTIFY_RENAME), &m));
    EXPECT_EQ(m.event.rename.source.path, a);
    EXPECT_EQ(m.event.rename.source.stat.st_mode & 0xF000u, 0x8000u);
    EXPECT_EQ(m.event.rename.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
    EXPECT_EQ(m.event.rename.new_path.dir.path, folder_.path());
    EXPECT_EQ(m.event.rename.new_path.filename, "b");

    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && x.event.create.new_path.filename == "d";
        },
        &m));
    EXPECT_EQ(m.event.create.new_path.mode & 0xF000u, 0x4000u);

    if (DIR* dir = ::opendir(folder_.path().c_str())) {
        while (::readdir(dir)) {
        }
        ::closedir(dir);
    }
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_READDIR && x.event.readdir.target.path == folder_.path();
    }));

    ASSERT_EQ(::unlink(b.c_str()), 0);
    ASSERT_EQ(::rmdir(d.c_str()), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && x.event.unlink.target.path == b;
        },
        &m));
    EXPECT_EQ(m.event.unlink.target.stat.st_mode & 0xF000u, 0x8000u);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && x.event.unlink.target.path == d;
        },
        &m));
    EXPECT_EQ(m.event.unlink.target.stat.st_mode & 0xF000u, 0x4000u);
    EXPECT_EQ(m.event.unlink.parent_dir.path, folder_.path());

    // Nothing of the unwatched folder came through.
    for (const es_message_t& x : recorder_.messages()) {
        EXPECT_EQ(x.event.create.new_path.dir.path.find(elsewhere.path()), std::string::npos);
        EXPECT_EQ(x.event.open.file.path.find(elsewhere.path()), std::string::npos);
    }
}

// Whether a file was changed belongs to the file, not to its name: a file changed and renamed while
// open is closed changed; a new file under the old name, closed untouched, is not.
TEST_F(LiveBackend, ACloseTellsWhetherTheFileWasChanged) {
    connect({ES_EVENT_TYPE_NOTIFY_CLOSE});
    struct Case {
        const char* name;
        bool write;
        const char* renamedTo; // while open
        bool modified;
    } cases[] = {
        {"f", true, "g", true},
        {"f", false, nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string path = folder_.file(c.name);
        const std::string closed = c.renamedTo ? folder_.file(c.renamedTo) : path;
        SCOPED_TRACE(closed);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (c.write) {
            ASSERT_EQ(::write(fd, "x", 1), 1);
        }
        if (c.renamedTo) {
            ASSERT_EQ(::rename(path.c_str(), closed.c_str()), 0);
        }
        ::close(fd);
        es_message_t m;
        ASSERT_TRUE(recorder_.waitFor(
            [&](const es_message_t& x) {
                return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == closed;
            },
            &m));
        EXPECT_EQ(m.event.close.modified, c.modified);
    }
}

// Changes made faster than they are read come in one read. A name that the same read removes
// later is not looked at (the object is gone from it); a name that stays, or is made again, is.
TEST(LiveFanotify, OneReadTellsTheTypesOfNamesThatStay) {
    ES_REQUIRE_PRIVILEGE();
    TempFolder folder;
    LinuxFanotify fanotify;
    ASSERT_EQ(fanotify.open(), 0);
    ASSERT_TRUE(fanotify.apply({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_RENAME,
                                ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_CLOSE},
                               {folder.path()}));
    const std::string f = folder.file("f"), g = folder.file("g"), s = folder.file("s"), p = folder.file("p");
    std::ofstream(f) << "x";
    ASSERT_EQ(::rename(f.c_str(), g.c_str()), 0);
    ASSERT_EQ(::unlink(g.c_str()), 0);
    ASSERT_EQ(::symlink("first", s.c_str()), 0);
    ASSERT_EQ(::unlink(s.c_str()), 0);
    ASSERT_EQ(::symlink("second", s.c_str()), 0);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);

    std::vector<std::unique_ptr<es_message_t>> got;
    EXPECT_EQ(fanotify.drainNotify([&](std::unique_ptr<es_message_t> m) { got.push_back(std::move(m)); }), 0u);
    auto created = [&](const std::string& name) {
        const es_message_t* last = nullptr;
        for (const auto& m : got)
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE && m->event.create.new_path.filename == name)
                last = m.get();
        return last;
    };
    for (const char* name : {"f", "s", "p"}) {
        const es_message_t* m = created(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->event.create.new_path.dir.path, folder.path()) << name;
    }
    EXPECT_EQ(created("f")->event.create.new_path.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(created("s")->event.create.new_path.mode & 0xF000u, 0xA000u); // the symbolic link made again
    EXPECT_EQ(created("p")->event.create.new_path.mode & 0xF000u, 0x1000u);
    auto has = [&](const std::function<bool(const es_message_t&)>& pred) {
        return std::any_of(got.begin(), got.end(), [&](const auto& m) { return pred(*m); });
    };
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && m.event.close.target.path == f && m.event.close.modified;
    }));
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_RENAME && m.event.rename.source.path == f &&
               m.event.rename.new_path.dir.path == folder.path() && m.event.rename.new_path.filename == "g";
    }));
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && m.event.unlink.target.path == g;
    }));
}

// A tree removed before its events are read (rm -r of folders that no event named before): every name in it is
// told removed, with its path, although none of its folders can be looked up any more; and so is every name
// made in a folder that is made and removed within the same read. The tree lies on a filesystem of the test's
// own (a tmpfs mounted in a mount namespace of a thread's own), which is watched whole.
TEST(LiveFanotify, NamesInFoldersThatAreGoneAreToldWithTheirPaths) {
    ES_REQUIRE_PRIVILEGE();
    TempFolder mountPoint;
    std::string skip;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tarvex-test", mountPoint.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
            skip = std::string("no filesystem of our own: ") + std::strerror(errno);
            return;
        }
        const std::string root = mountPoint.path();
        const std::vector<std::string> folders = {"old", "old/a", "old/a/b", "old/c"};
        const std::vector<std::string> files = {"old/a/f1", "old/a/b/f2", "old/c/f3", "old/f4"};
        for (const std::string& f : folders)
            ASSERT_EQ(::mkdir((root + "/" + f).c_str(), 0700), 0) << f;
        for (const std::string& f : files)
            ASSERT_TRUE(std::ofstream(root + "/" + f) << "x") << f;
        LinuxFanotify fanotify;
        ASSERT_EQ(fanotify.open(), 0);
        fanotify.setFilesystems({root});
        if (!fanotify.apply({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK}, {})) {
            skip = "this kernel cannot watch a whole tmpfs by handles";
            return;
        }
        std::filesystem::remove_all(root + "/old");
        ASSERT_EQ(::mkdir((root + "/new").c_str(), 0700), 0);
        ASSERT_TRUE(std::ofstream(root + "/new/f5") << "x");
        std::filesystem::remove_all(root + "/new");
        std::set<std::string> made, removed;
        fanotify.drainNotify([&](std::unique_ptr<es_message_t> m) {
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE)
                made.insert(LinuxFanotify::joinPath(m->event.create.new_path.dir.path, m->event.create.new_path.filename));
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_UNLINK)
                removed.insert(m->event.unlink.target.path);
        });
        std::set<std::string> wantRemoved = {root + "/new", root + "/new/f5"};
        for (const auto* names : {&folders, &files})
            for (const std::string& f : *names)
                wantRemoved.insert(root + "/" + f);
        EXPECT_EQ(removed, wantRemoved);
        EXPECT_EQ(made, (std::set<std::string>{root + "/new", root + "/new/f5"}));
        ::umount2(root.c_str(), MNT_DETACH);
    }).join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
}
