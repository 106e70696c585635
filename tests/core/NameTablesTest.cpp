/*
 * Checks the helpers that turn numbers into text, find the bundle folder of a program and run a
 * program while capturing its output. Most tests walk a table that pairs an input with its exact
 * expected text, so a changed name, order or rounding shows up at once. The time test changes TZ
 * for the whole process while it runs, and the bundle test works on real files in a temporary
 * tree.
 */
#include "Util.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "FixtureTree.h"

TEST(NameTables, FlagTexts) {
    // One signature lets a single loop cover five functions. Flag texts join every matching name
    // in table order: 4098 is 4096 + 2 and gives two names, while a bit with two names, such as
    // open flag 4, gives both. A value that matches nothing prints as a number, as 0x1000 does
    // with "4096".
    struct Row {
        std::string (*fn)(int32_t);
        int32_t value;
        const char* text;
    } rows[] = {
        {Util::mmapFlagsText, 0, "MAP_FILE"},
        {Util::mmapFlagsText, 4098, "MAP_PRIVATE|MAP_ANONYMOUS"},
        {Util::mmapFlagsText, 1 | 16, "MAP_SHARED|MAP_FIXED"},
        {Util::openFlagsText, 0, "0"},
        {Util::openFlagsText, 4, "FNONBLOCK|FNDELAY"},
        {Util::openFlagsText, 3 | 0x400000, "FREAD|FWRITE|FFDSYNC"},
        {Util::openFlagsText, 0x1000, "4096"},
        {Util::vmProtText, 0, "VM_PROT_NONE"},
        {Util::vmProtText, 1, "VM_PROT_READ|VM_PROT_DEFAULT"},
        {Util::vmProtText, 5, "VM_PROT_READ|VM_PROT_EXECUTE|VM_PROT_DEFAULT|VM_PROT_EXECUTE_ONLY"},
        {Util::signalName, 0, "0"},
        {Util::signalName, 9, "SIGKILL"},
        {Util::signalName, 17, "SIGSTOP"},
        {Util::signalName, 19, "SIGCONT"},
        {Util::signalName, 32, "NSIG"},
        {Util::signalName, 33, "33"},
        {Util::shareModeName, 1, "SM_COW"},
        {Util::shareModeName, 8, "SM_LARGE_PAGE"},
        {Util::shareModeName, 9, "9"},
    };
    // The signal rows follow the BSD numbering, where 17 is SIGSTOP and 19 is SIGCONT; the host's
    // own constants may differ.
    for (const auto& r : rows)
        EXPECT_EQ(r.fn(r.value), r.text) << r.value;
}

TEST(NameTables, TableSizesAndOrder) {
    EXPECT_EQ(Util::mmapFlagsTable().size(), 13u);
    EXPECT_EQ(Util::openFlagsTable().size(), 8u);
    EXPECT_EQ(Util::vmProtTable().size(), 9u);
    EXPECT_EQ(Util::signalTable().size(), 32u);
    EXPECT_EQ(Util::shareModeTable().size(), 8u);
    // Entries run without gaps from 1, so signal 9 sits at index 8.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(Util::signalTable()[size_t(i)].first, i + 1);
}

TEST(NameTables, GuardAndStateTexts) {
    EXPECT_EQ(guardFlagsText(0), "");
    EXPECT_EQ(guardFlagsText(1 | 8), "PROC_FI_GUARD_CLOSE|PROC_FI_GUARD_FILEPORT");
    // The index is the state value; 0 and 6 lie outside the named range 1 to 5 and give empty
    // text.
    const char* states[] = {"", "SIDL", "SRUN", "SSLEEP", "SSTOP", "SZOMB", ""};
    for (uint32_t s = 0; s <= 6; ++s)
        EXPECT_EQ(procStateText(s), states[s]) << s;
}

TEST(NameTables, ByteSizes) {
    // Below 1024 the number prints whole, and above it is divided by 1024 per unit and shown with
    // two decimals: 1536 / 1024 = 1.50k. The unit is picked before rounding, so 1048575 stays in k
    // and rounds up to 1024.00k. E is the last unit tested, so 2^62 gives 4.00E.
    struct Row {
        double v;
        const char* text;
    } rows[] = {{0, "0byte"},
                {512, "512byte"},
                {1023, "1023byte"},
                {1024, "1.00k"},
                {1536, "1.50k"},
                {1048575, "1024.00k"},
                {1048576, "1.00M"},
                {std::ldexp(1.0, 30) * 3, "3.00G"},
                {std::ldexp(1.0, 40), "1.00T"},
                {std::ldexp(1.0, 50), "1.00P"},
                {std::ldexp(1.0, 60), "1.00E"},
                {std::ldexp(1.0, 62), "4.00E"}};
    for (const auto& r : rows)
        EXPECT_EQ(byteSizeText(r.v), r.text) << r.v;
}

TEST(NameTables, FormatTime) {
    // A fixed zone makes the expected hours the same on every host; tzset has to follow the change
    // for the C library to pick it up.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // 1970-01-02 09:05:03 UTC
    int64_t t = 86400 + 9 * 3600 + 5 * 60 + 3;
    // Fields are not zero-padded. The last one is the second argument divided by 1000000 and cut
    // off: 7000000 gives 7, 999999 gives 0.
    EXPECT_EQ(formatTime(t, 7000000), "9:5:3:7");
    EXPECT_EQ(formatTime(t, 999999), "9:5:3:0");
    // A fraction of 0.25 seconds becomes 250 milliseconds; it is exact in binary, so no rounding
    // blurs the result.
    EXPECT_EQ(formatTime(double(t) + 0.25), "9:5:3:250");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(NameTables, AppBundlePath) {
    FixtureTree t;
    t.file("Applications/X.app/Contents/MacOS/X", "bin");
    t.file("Tools/Y/Contents/MacOS/Y", "bin");
    t.file("usr/bin/top", "bin");
    t.file("odd/Thing.app", "file named like a bundle");
    t.file("Contents/MacOS/Z", "bin");
    EXPECT_EQ(Util::appBundlePath(t.path("Applications/X.app/Contents/MacOS/X")),
              t.path("Applications/X.app"));
    // The folder above Contents/MacOS counts as the bundle even without an .app ending.
    EXPECT_EQ(Util::appBundlePath(t.path("Tools/Y/Contents/MacOS/Y")), t.path("Tools/Y"));
    // A regular file ending in .app is its own answer, while a folder of that kind gives none, as
    // checked below.
    EXPECT_EQ(Util::appBundlePath(t.path("odd/Thing.app")), t.path("odd/Thing.app"));
    EXPECT_FALSE(Util::appBundlePath(t.path("usr/bin/top")).has_value());
    EXPECT_FALSE(Util::appBundlePath(t.path("Applications/X.app")).has_value()); // a folder
    EXPECT_FALSE(Util::appBundlePath(t.path("missing")).has_value());
    EXPECT_FALSE(Util::appBundlePath("").has_value());
}

TEST(UtilRun, CapturesOutputAndStatusWithoutShell) {
    auto [status, out] = Util::run("/bin/echo", std::vector<std::string>{"a b", "$HOME;", "`x`"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "a b $HOME; `x`\n"); // arguments reach the program untouched
    auto [s2, out2] = Util::run("/bin/sh", std::vector<std::string>{"-c", "echo $PATH; exit 3"});
    EXPECT_EQ(s2, 3);
    // The expected PATH is a fixed text, so the child must not simply inherit the caller's.
    EXPECT_EQ(out2, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n");
    auto [s3, out3] = Util::run("/nonexistent/program");
    // Only a nonzero status is required here, not a particular one.
    EXPECT_NE(s3, 0);
    EXPECT_EQ(out3, "");
    auto [s5, out5] = Util::run("/bin/sh", std::vector<std::string>{"-c", "echo x; kill -USR1 $$"});
    // The host's SIGUSR1 is translated: on x86 Linux it is 10, yet 30 is reported. Output written
    // before the signal is kept.
    EXPECT_EQ(s5, 30); // ended by SIGUSR1, in our numbering
    EXPECT_EQ(out5, "x\n");
    auto [s4, out4] = Util::run("/bin/true");
    EXPECT_EQ(s4, 0);
    EXPECT_EQ(out4, "");
}
