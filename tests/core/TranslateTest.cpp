#include "kernel/Translate.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace kern;

TEST(Translate, SignalsBothWays) {
    struct Row {
        int ours;
        int linux;
    } rows[] = {{1, SIGHUP},   {2, SIGINT},   {3, SIGQUIT},   {6, SIGABRT},  {9, SIGKILL},  {10, SIGBUS},
                {12, SIGSYS},  {15, SIGTERM}, {16, SIGURG},   {17, SIGSTOP}, {18, SIGTSTP}, {19, SIGCONT},
                {20, SIGCHLD}, {23, SIGIO},   {28, SIGWINCH}, {30, SIGUSR1}, {31, SIGUSR2}, {0, 0}};
    for (const auto& r : rows) {
        EXPECT_EQ(signalToLinux(r.ours), r.linux) << r.ours;
        EXPECT_EQ(signalFromLinux(r.linux), r.ours) << r.linux;
    }
    // Signals without a counterpart, and numbers out of range.
    for (int n : {7 /*EMT*/, 29 /*INFO*/, 32, 33, -1})
        EXPECT_FALSE(signalToLinux(n).has_value()) << n;
    EXPECT_FALSE(signalFromLinux(SIGSTKFLT).has_value());
    EXPECT_FALSE(signalFromLinux(SIGPWR).has_value());
}

TEST(Translate, ExitStatusesCarryTheEndingSignalInOurNumbering) {
    const struct {
        int linux, ours;
    } rows[] = {{0, 0},
                {3 << 8, 3 << 8},           // an exit code
                {SIGUSR1, 30},              // killed
                {SIGBUS | 0x80, 10 | 0x80}, // killed, with a core dump
                {SIGKILL, 9},
                {(SIGSTOP << 8) | 0x7f, (SIGSTOP << 8) | 0x7f}}; // not an end: left alone
    for (const auto& r : rows)
        EXPECT_EQ(exitStatusFromLinux(r.linux), r.ours) << r.linux;
}

TEST(Translate, AddressFamilies) {
    EXPECT_EQ(addressFamilyToLinux(30), AF_INET6);
    EXPECT_EQ(addressFamilyToLinux(2), AF_INET);
    EXPECT_EQ(addressFamilyToLinux(1), AF_UNIX);
    EXPECT_FALSE(addressFamilyToLinux(10).has_value()); // Linux's own IPv6 number is not ours
    EXPECT_EQ(addressFamilyFromLinux(AF_INET6), 30);
    EXPECT_EQ(addressFamilyFromLinux(AF_INET), 2);
}

TEST(Translate, TcpStates) {
    // /proc/net/tcp st column -> BSD state
    int table[][2] = {{1, 4}, {2, 2}, {3, 3},  {4, 6},  {5, 9},  {6, 10}, {7, 0},
                      {8, 5}, {9, 8}, {10, 1}, {11, 7}, {12, 3}, {0, -1}, {13, -1}};
    for (auto& r : table)
        EXPECT_EQ(tcpStateFromLinux(r[0]), r[1]) << r[0];
}

TEST(Translate, ProcessStates) {
    struct Row {
        char c;
        uint32_t s;
    } rows[] = {{'R', 2}, {'S', 3}, {'D', 3}, {'I', 3}, {'T', 4}, {'t', 4}, {'Z', 5}, {'X', 5}, {'?', 0}};
    for (const auto& r : rows)
        EXPECT_EQ(processStateFromLinux(r.c), r.s) << r.c;
}

TEST(Translate, MmapAndOpenFlags) {
    EXPECT_EQ(mmapFlagsFromLinux(MAP_PRIVATE | MAP_ANONYMOUS), 0x1002);
    EXPECT_EQ(mmapFlagsFromLinux(MAP_SHARED | MAP_FIXED | MAP_NORESERVE), 0x1 | 0x10 | 0x40);
    EXPECT_EQ(openFlagsFromLinux(O_RDONLY), 1);
    EXPECT_EQ(openFlagsFromLinux(O_WRONLY | O_APPEND), 2 | 8);
    EXPECT_EQ(openFlagsFromLinux(O_RDWR | O_NONBLOCK), 1 | 2 | 4);
    EXPECT_EQ(openFlagsFromLinux(O_RDONLY | O_SYNC), 1 | 0x80);
    EXPECT_EQ(openFlagsFromLinux(O_RDONLY | O_DSYNC), 1 | 0x400000);
}

TEST(Translate, FileModes) {
    EXPECT_EQ(fileModeFromLinux(S_IFREG | 0644), 0100644);
    EXPECT_EQ(fileModeFromLinux(S_IFDIR | 0755), 040755);
    EXPECT_EQ(fileModeFromLinux(S_IFSOCK | 0777), 0140777);
    EXPECT_EQ(fileModeFromLinux(S_IFIFO | 0600), 010600);
    EXPECT_EQ(fileModeFromLinux(S_IFLNK | 0777), 0120777);
    EXPECT_EQ(fileModeFromLinux(S_IFCHR | 0620), 020620);
    EXPECT_EQ(fileModeFromLinux(S_IFBLK | 0660), 060660);
}

TEST(Translate, ProtectionsAndShareModes) {
    EXPECT_EQ(protectionFromMapsPerms("r-xp"), 5u);
    EXPECT_EQ(protectionFromMapsPerms("rw-s"), 3u);
    EXPECT_EQ(protectionFromMapsPerms("---p"), 0u);
    EXPECT_EQ(shareModeFromMaps("rw-s", true), sharemode::SHARED);
    EXPECT_EQ(shareModeFromMaps("r--p", true), sharemode::COW);
    EXPECT_EQ(shareModeFromMaps("rw-p", false), sharemode::PRIVATE);
}
