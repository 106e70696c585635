// The owner of a program in a fixture of dpkg's database.

#include <gtest/gtest.h>

#include <fstream>

#include "TestDirs.h"
#include "foundation/Settings.h"
#include "security/PackageOwner.h"

namespace {

class PackageOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = ns::Settings::shared().dpkgRoot();
        ASSERT_EQ(::mkdir((dir.path + "/info").c_str(), 0755), 0);
        write("coreutils.list", "/.\n/bin\n/bin/ls\n/usr\n/usr/bin\n/usr/bin/env\n/usr/share/doc/coreutils");
        write("libc6:amd64.list", "/.\n/lib/x86_64-linux-gnu/libc.so.6\n");
        write("grep.list", "/.\n/bin/grep\n");
        write("grep.md5sums", "0123 usr/bin/ls\n"); // not a file list
        ns::Settings::shared().setDpkgRoot(dir.path);
    }
    void TearDown() override { ns::Settings::shared().setDpkgRoot(saved); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.path + "/info/" + name) << text;
    }
    testdirs::Scoped dir{"dpkg"};
    std::string saved;
};

TEST_F(PackageOwnerTest, OwnerOfAPathUnderEitherNameOfAMergedUsr) {
    const std::string marker = dir.path + "/ran";
    struct Case {
        std::string path;
        std::optional<std::string> owner;
    } cases[] = {
        {"/bin/ls", "coreutils"},
        {"/usr/bin/ls", "coreutils"},
        {"/usr/bin/env", "coreutils"},
        {"/bin/env", "coreutils"},
        {"/usr/share/doc/coreutils", "coreutils"}, // the last line, without a line end
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6:amd64"},
        {"/usr/bin/grep", "grep"},
        {"/bin/l", std::nullopt},   // a whole line only
        {"/bin/ls2", std::nullopt}, // likewise
        {"bin/ls", std::nullopt},   // relative
        {"", std::nullopt},
        {"/opt/tool/bin/tool", std::nullopt},
        // The path is data: nothing runs it.
        {"/bin/ls; touch " + marker, std::nullopt},
        {"$(touch " + marker + ")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int error = -1;
        EXPECT_EQ(security::PackageOwner::owningPackage(c.path, &error), c.owner);
        EXPECT_EQ(error, 0);
    }
    EXPECT_EQ(testdirs::fileSize(marker), -1);
}

TEST_F(PackageOwnerTest, AnUnreadableDatabaseGivesItsErrorNumber) {
    ns::Settings::shared().setDpkgRoot(dir.path + "/missing");
    int error = 0;
    EXPECT_EQ(security::PackageOwner::owningPackage("/bin/ls", &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    // A file list that cannot be read may name the path: the answer is not "nobody's". An owner found in the
    // lists read is still told.
    ns::Settings::shared().setDpkgRoot(dir.path);
    ASSERT_EQ(::mkdir((dir.path + "/info/aaa.list").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir.path + "/info/bbb.list").c_str()), 0);
    error = 0;
    EXPECT_EQ(security::PackageOwner::owningPackage("/opt/tool/bin/tool", &error), std::nullopt);
    EXPECT_NE(error, 0);
    const auto owners = security::PackageOwner::owningPackages({"/bin/ls", "/bin/grep", "/opt/x"}, &error);
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"/bin/ls", "coreutils"}, {"/bin/grep", "grep"}}));
    EXPECT_NE(error, 0);
}

} // namespace
