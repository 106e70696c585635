// The detail window of a record: the action pane, the process pane for a live process, an ended one, an
// unknown pid and a record of missing texts, the signer and the bundle's version and copyright.

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ADWController.h"
#include "AppDelegate.h"
#include "LocalProcManager.h"
#include "TestDirs.h"
#include "Util.h"
#include "ViewFixtures.h"
#include "foundation/Settings.h"

namespace {

using views::settle;

// Runs the detail window against a private package folder and the shared process registry. A test
// puts processes into the registry, opens a window for a record with open() and reads the texts of
// its two panes. The folder setting and the registry are shared by the process and outlive a test,
// so SetUp saves the old setting and TearDown restores it and empties the registry.
class DetailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedDpkg = ns::Settings::shared().dpkgRoot();
        // mkdir() makes one level at a time, so the outer folder comes first.
        ASSERT_EQ(::mkdir((dir.path + "/dpkg").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir.path + "/dpkg/info").c_str(), 0755), 0);
        // Laid out as dpkg keeps it: the file name gives the package, and each line is a path the
        // package owns. The last one is the path that fullProcess() sets. The stream is a
        // temporary, so the file is closed and complete at the end of this statement, before the
        // setting points to it.
        std::ofstream(dir.path + "/dpkg/info/testpkg.list") << "/.\n/usr\n/usr/bin\n/usr/bin/testprog\n";
        ns::Settings::shared().setDpkgRoot(dir.path + "/dpkg");
        registry = LocalProcManager::shared();
    }
    void TearDown() override {
        ns::Settings::shared().setDpkgRoot(savedDpkg);
        {
            // One lock covers both dictionaries. The scope releases it before windows are closed
            // and events run, because code reached from there could not take a std::mutex that
            // this thread still holds.
            std::lock_guard<std::mutex> lk(registry->lock);
            registry->procDic.clear();
            registry->allProcsDic.clear();
        }
        // open() hands out controllers that no test closes, so their windows are closed here. The
        // loop goes over a copy of the list, which closing cannot disturb.
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        settle();
    }
    // Opens the window of a record as the table does.
    ADWController* open(const std::optional<qxk_uvetra_moninfo>& record) {
        auto* controller = new ADWController();
        // The record has to be in place before the window is shown, since the panes and the title
        // are built from it.
        controller->actionInfo = record;
        AppDelegate::showInWindow(controller);
        settle();
        return controller;
    }
    // A process with a distinct text in each field, so a value shown in the wrong field is
    // noticed. An end of 0 means still running. The path is the one in the package list, and of
    // the two flag bits 0x10 is the one that makes it 64bit.
    std::shared_ptr<QXKProcess> fullProcess(int32_t pid, double start, double end) {
        auto p = views::process(pid, start, end);
        p->setPpid(1);
        p->setShowName(std::string("testprog"));
        p->setPath(std::string("/usr/bin/testprog"));
        p->setCmdln(std::string("testprog --all"));
        p->setUname(std::string("alice"));
        p->setCurdir(std::string("/home/alice"));
        p->setStat(2);
        p->setFlags(0x10 | 0x4);
        return p;
    }

    testdirs::Scoped dir{"detail"};
    // The package root that was in force before the test, put back by TearDown.
    std::string savedDpkg;
    std::shared_ptr<LocalProcManager> registry;
};

// The pid and the second together choose the process: the same pid can belong to several processes
// in turn, and the time tells which one the record is about.
qxk_uvetra_moninfo recordOf(int32_t pid, int64_t sec) {
    auto r = views::execRecord();
    r.info.header.pid = pid;
    r.info.header.time.tv_sec = sec;
    r.info.header.time.tv_nsec = 42000000;
    return r;
}

TEST_F(DetailTest, TheActionPaneShowsTheRecordsTexts) {
    auto r = views::execRecord();
    r.info.header.time.tv_sec = views::localTime(9, 5, 3);
    r.info.header.time.tv_nsec = 42000000;
    ADWController* c = open(r);
    ASSERT_NE(c->action, nullptr);
    ASSERT_NE(c->proc, nullptr);
    EXPECT_EQ(c->action->title(), QStringLiteral("动作"));
    EXPECT_EQ(c->proc->title(), QStringLiteral("进程"));
    EXPECT_EQ(c->action->activeTf->stringValue(), QStringLiteral("EXEC_create"));
    EXPECT_EQ(c->action->desriptionTf->stringValue(), QStringLiteral("进程启动"));
    EXPECT_EQ(c->action->typeTf->stringValue(), QStringLiteral("MT_execmon"));
    // The parts are not padded with zeros, and the last one is milliseconds: 42000000 ns / 1000000
    // = 42.
    EXPECT_EQ(c->action->timeTf->stringValue(), QStringLiteral("9:5:3:42"));
    EXPECT_EQ(c->action->procIdTf->stringValue(), QStringLiteral("1234"));
    EXPECT_EQ(c->action->pathTf->stringValue(), QStringLiteral("/usr/bin/grep"));
    EXPECT_EQ(c->action->argsTf->stringValue(), QStringLiteral("cmdln:grep -r foo"));
    EXPECT_TRUE(c->action->argsTf->isBezeled());
    // The title names the process that acted, bash, while the path field above names the file it
    // started, grep.
    EXPECT_EQ(c->view()->window()->windowTitle(), QStringLiteral("bash详细信息"));
    // Several arguments are joined by one space.
    auto rename = views::renameRecord();
    // The first window is still open, so this also shows that each window keeps its own record.
    ADWController* second = open(rename);
    EXPECT_EQ(second->action->argsTf->stringValue(), QStringLiteral("directory:0 dest_fn:/tmp/b"));
    EXPECT_EQ(second->view()->window()->windowTitle(), QStringLiteral("Foo.app详细信息"));
}

TEST_F(DetailTest, ALiveProcessShowsItsFieldsSignerAndSession) {
    // The test's own pid is used because the session is asked of the system, which needs a process
    // that really runs.
    const int32_t self = getpid();
    // Stored before the window opens. The process starts at 1000 and has no end, so the record at
    // 2000 falls within its life.
    registry->update(fullProcess(self, 1000, 0));
    ADWController* c = open(recordOf(self, 2000));
    ADWProcController* p = c->proc;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name->stringValue(), QStringLiteral("testprog"));
    EXPECT_EQ(p->lineName->stringValue(), QStringLiteral("testprog"));
    // The signer is the package whose list contains the program's path.
    EXPECT_EQ(p->domain->stringValue(), QStringLiteral("testpkg"));
    EXPECT_EQ(p->path->stringValue(), QStringLiteral("/usr/bin/testprog"));
    EXPECT_EQ(p->cmd->stringValue(), QStringLiteral("testprog --all"));
    EXPECT_EQ(p->pid->stringValue(), QString::number(self));
    EXPECT_EQ(p->ppid->stringValue(), QStringLiteral("1"));
    EXPECT_EQ(p->cpu->stringValue(), QStringLiteral("64bit"));
    EXPECT_EQ(p->sessionId->stringValue(), QString::number(getsid(self)));
    // Compared through formatTime(), so the check holds in any time zone.
    EXPECT_EQ(p->launchTime->stringValue(), QString::fromStdString(formatTime(1000.0)));
    EXPECT_EQ(p->state->stringValue(), QStringLiteral("SRUN"));
    EXPECT_EQ(p->user->stringValue(), QStringLiteral("alice"));
    EXPECT_EQ(p->currentPath->stringValue(), QStringLiteral("/home/alice"));
    for (QXTextField* f :
         {p->TCP_send.data(), p->TCP_receive.data(), p->UDP_send.data(), p->UDP_receive.data()})
        EXPECT_EQ(f->stringValue(), QStringLiteral("NULL"));
    EXPECT_EQ(p->version->stringValue(), QStringLiteral("--")) << "no bundle: unchanged";
    EXPECT_FALSE(p->icon->pixmap().isNull());
    // The window keeps its copy: a later change of the registry's record does not reach it.
    auto changed = fullProcess(self, 1000, 0);
    // The same pid and start with a new name, so the registry's entry for this very process
    // changes while the window is open.
    changed->setShowName(std::string("renamed"));
    registry->update(changed);
    settle();
    EXPECT_EQ(p->name->stringValue(), QStringLiteral("testprog"));
}

TEST_F(DetailTest, AnEndedProcessShowsItsLastStateAndNoSession) {
    // Our pid was used by an earlier process that ended; the record is of that one.
    const int32_t self = getpid();
    auto old = fullProcess(self, 100, 200);
    old->setStat(5);
    registry->update(old);
    // The registry now knows the pid twice, 100 to 200 and from 300 on. The record at 150 lies in
    // the first span, so the lookup must go by time and not take the newest entry.
    registry->update(fullProcess(self, 300, 0));
    ADWController* c = open(recordOf(self, 150));
    ADWProcController* p = c->proc;
    EXPECT_EQ(p->state->stringValue(), QStringLiteral("SZOMB"));
    EXPECT_EQ(p->launchTime->stringValue(), QString::fromStdString(formatTime(100.0)));
    // Asking the system would succeed here, as the pid is alive, but the answer would be the
    // session of the later process.
    EXPECT_EQ(p->sessionId->stringValue(), QStringLiteral("-1"))
        << "the live process under the pid is another";
}

TEST_F(DetailTest, AnUnknownProcessLeavesThePaneAndFillsTheRest) {
    // No process is registered under this pid. The process pane keeps its initial dashes, while
    // the action pane and the title need nothing but the record.
    ADWController* c = open(recordOf(999999, 2000));
    ADWProcController* p = c->proc;
    for (QXTextField* f :
         {p->name.data(), p->domain.data(), p->pid.data(), p->sessionId.data(), p->user.data()})
        EXPECT_EQ(f->stringValue(), QStringLiteral("--"));
    EXPECT_EQ(c->action->procIdTf->stringValue(), QStringLiteral("999999"));
    EXPECT_EQ(c->view()->window()->windowTitle(), QStringLiteral("bash详细信息"));
    // Without a record: an empty title, untouched panes.
    ADWController* empty = open(std::nullopt);
    EXPECT_EQ(empty->view()->window()->windowTitle(), QString());
    EXPECT_EQ(empty->action->activeTf->stringValue(), QStringLiteral("--"));
}

TEST_F(DetailTest, AProcessWithoutTextsShowsEmptyFields) {
    registry->update(views::process(4321, 10, 0)); // no name, path, command line, user or folder
    ADWController* c = open(recordOf(4321, 2000));
    ADWProcController* p = c->proc;
    // Empty, not dashes: the process was found and has nothing to show, which differs from the
    // unknown process above. Qt compares a null and an empty QString as equal, so either passes.
    for (QXTextField* f : {p->name.data(), p->lineName.data(), p->domain.data(), p->user.data()})
        EXPECT_EQ(f->stringValue(), QString());
    for (WrappingTextField* f : {p->path.data(), p->cmd.data(), p->currentPath.data()})
        EXPECT_EQ(f->stringValue(), QString());
    EXPECT_EQ(p->pid->stringValue(), QStringLiteral("4321"));
    // Without the 0x10 flag a process counts as 32bit; there is no text for an unknown
    // architecture.
    EXPECT_EQ(p->cpu->stringValue(), QStringLiteral("32bit"));
    EXPECT_EQ(p->state->stringValue(), QString());
}

TEST_F(DetailTest, TheBundlesCopyrightReplacesTheSigner) {
    const QString bundle = QString::fromStdString(dir.path) + QStringLiteral("/Demo.app");
    // mkpath() also makes the missing parents, so the Contents folder exists when the property
    // list is opened below.
    QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"));
    QFile plist(bundle + QStringLiteral("/Contents/Info.plist"));
    ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
    plist.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>2.5</string>
<key>NSHumanReadableCopyright</key><string>© 2026 Demo</string>
</dict></plist>)");
    // Closing writes out the buffered text before the window reads the file.
    plist.close();
    auto p = fullProcess(4400, 10, 0);
    p->setBundle(bundle.toStdString());
    registry->update(p);
    ADWController* c = open(recordOf(4400, 2000));
    EXPECT_EQ(c->proc->version->stringValue(), QStringLiteral("2.5"));
    EXPECT_EQ(c->proc->domain->stringValue(), QStringLiteral("© 2026 Demo"));
    // A program no package owns and no bundle: no signer.
    auto stray = fullProcess(4401, 10, 0);
    stray->setPath(std::string("/opt/stray/bin/tool"));
    registry->update(stray);
    EXPECT_EQ(open(recordOf(4401, 2000))->proc->domain->stringValue(), QString());
}

TEST_F(DetailTest, TheArchitectureComesFromTheSixtyFourBitFlagAlone) {
    // 0xFFFFFFEF has each bit set except 0x10 and must still give 32bit, so a test for non-zero
    // flags or for some other bit would fail. 0x10 | 0xFF00 shows that extra bits do not hide the
    // flag.
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {{0x10, "64bit"}, {0x10 | 0xFF00, "64bit"}, {0xFFFFFFEF, "32bit"}, {0, "32bit"}};
    ADWProcController pane;
    // The pane is used here without a window, so its view is asked for once before the first
    // update.
    pane.view();
    for (const auto& c : cases) {
        auto p = views::process(1, 0, 0);
        p->setFlags(c.flags);
        // The pane is reused, so each update must replace the text of the case before it, as from
        // 64bit to 32bit at the third one.
        pane.proc = p;
        pane.update();
        EXPECT_EQ(pane.cpu->stringValue(), QString::fromLatin1(c.text)) << c.flags;
    }
}

} // namespace
