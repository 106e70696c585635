// Pictures of both tabs with fixture rows, in the light and the dark appearance, for a person to look at
// (run on a virtual display by the test_inventory_screens entry; saved in inventory_screens/).

#include "FakeService.h"
#include "InventoryTest.h"

#include "NetArrayController.h"
#include "QXKLCTableController.h"
#include "QXTableView.h"
#include "ServiceProxy.h"
#include "StartupRefusal.h"
#include "Storyboard.h"
#include "SystemAppearance.h"
#include "VNTLaunchdController.h"
#include "VNTNetController.h"

#include "foundation/Settings.h"

#include "../uikit/DarkPalette.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QPalette>
#include <QScrollBar>
#include <QStyleFactory>

#include <gtest/gtest.h>

namespace {

using inventory::settle;

// Like the row helper of the network tests, but with every field given, so that the pictures show
// lifelike text. The descriptor comes as a number and is written as 16 hexadecimal digits: 45
// becomes "000000000000002d". The fixed width makes text order agree with numeric order.
ns::Value socketRow(int64_t pid, const std::string& name, const std::string& user, const std::string& path,
                    int fd, const std::string& protocol, const std::string& local, const std::string& remote,
                    const std::string& stat) {
    char text[32];
    std::snprintf(text, sizeof text, "%016x", fd);
    return ns::Value(ns::Value::Dict{{"pid", ns::Value(pid)},       {"showName", ns::Value(name)},
                                     {"uname", ns::Value(user)},    {"path", ns::Value(path)},
                                     {"fd", ns::Value(text)},       {"protocol", ns::Value(protocol)},
                                     {"local", ns::Value(local)},   {"remote", ns::Value(remote)},
                                     {"stat", ns::Value(stat)}});
}

// The parameter is true for the dark appearance, so each test body runs twice. The fixture
// switches the whole application's look, and save() puts the appearance into the file name so that
// the two runs do not overwrite each other.
class Screens : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        dir = QStringLiteral(TARVEX_SCREENS_DIR);
        QDir().mkpath(dir);
        // The palette belongs to the application, not to the page, so it is kept here for TearDown
        // to put back before the next test.
        light = QApplication::palette();
        // Dark needs both steps: the palette for what Qt draws from it, and the override for code
        // that asks SystemAppearance. The light run changes neither.
        if (GetParam()) {
            QApplication::setPalette(testui::darkPalette());
            SystemAppearance::setDarkOverride(true);
        }
        service = std::make_shared<FakeService>();
        ServiceProxy::setSource([this]() -> std::shared_ptr<QXKXpcPS> { return service; });
    }
    void TearDown() override {
        // The pages are local to the test bodies, so they are already destroyed here. The source
        // must not outlive the fixture, since its lambda reads the service through this.
        ServiceProxy::setSource({});
        QApplication::setPalette(light);
        SystemAppearance::setDarkOverride(false);
    }
    // Takes the whole window that holds the widget, not just the widget. For "network" in the dark
    // run the file is network_dark.png in the screens folder.
    void save(QWidget* widget, const QString& name) {
        // The active window's switches show the accent colour.
        widget->window()->activateWindow();
        // An expectation and not an assertion: if the window does not become active within a
        // second the test fails, but the picture is still written for a look.
        EXPECT_TRUE(QTest::qWaitForWindowActive(widget->window(), 1000));
        settle();
        QTest::qWait(100);
        const QString path = dir + "/" + name + (GetParam() ? "_dark" : "_light") + ".png";
        EXPECT_TRUE(widget->window()->grab().save(path)) << path.toStdString();
    }
    QString dir;
    QPalette light;
    std::shared_ptr<FakeService> service;
};

TEST_P(Screens, NetworkTab) {
    std::unique_ptr<VNTNetController> page(
        Storyboard::storyboardWithName(QStringLiteral("Main"))->instantiate<VNTNetController>(QStringLiteral("NetController")));
    page->view()->resize(1280, 560);
    page->view()->show();
    ASSERT_EQ(service->netLists.size(), 1u);
    // The request is answered in place and stays in the list. The rows mix listening, connected
    // and stateless UDP sockets, IPv4 and IPv6 ends, and long and short names, to show how the
    // columns cope with each.
    service->netLists[0]({
        socketRow(1, "systemd", "root", "/usr/lib/systemd/systemd", 45, "TCP", "0.0.0.0:22", "0.0.0.0:0", "LISTEN"),
        socketRow(612, "sshd", "root", "/usr/sbin/sshd", 3, "TCP", "[::]:22", "[::]:0", "LISTEN"),
        socketRow(1803, "sshd", "root", "/usr/sbin/sshd", 4, "TCP", "10.0.2.15:22", "10.0.2.2:53122", "ESTABLISHED"),
        socketRow(733, "cupsd", "root", "/usr/sbin/cupsd", 7, "TCP", "127.0.0.1:631", "0.0.0.0:0", "LISTEN"),
        socketRow(2210, "firefox-esr", "alice", "/usr/lib/firefox-esr/firefox-esr", 112, "TCP", "10.0.2.15:41822",
                  "93.184.216.34:443", "ESTABLISHED"),
        socketRow(2210, "firefox-esr", "alice", "/usr/lib/firefox-esr/firefox-esr", 118, "TCP", "[::1]:50544",
                  "[::1]:8080", "TIME_WAIT"),
        socketRow(545, "avahi-daemon", "avahi", "/usr/sbin/avahi-daemon", 12, "UDP", "0.0.0.0:5353", "0.0.0.0:0", ""),
        socketRow(690, "systemd-resolve", "systemd-resolve", "/usr/lib/systemd/systemd-resolved", 13, "UDP",
                  "127.0.0.53:53", "0.0.0.0:0", ""),
        socketRow(3001, "python3", "alice", "/usr/bin/python3.11", 5, "TCP", "127.0.0.1:8000", "127.0.0.1:51122",
                  "CLOSE_WAIT"),
    });
    settle();
    // The rows arrive out of pid order. Sorted they begin 1, 545, 612, so selecting row 2 marks
    // the sshd that listens on port 22; selecting before sorting would mark another connection.
    page->tableView->horizontalHeader()->setSortIndicator(1, Qt::AscendingOrder);
    page->tableView->selectRow(2);
    save(page->view(), QStringLiteral("network"));
    // The endpoints and states, scrolled into view.
    page->tableView->horizontalScrollBar()->setValue(page->tableView->horizontalScrollBar()->maximum());
    save(page->view(), QStringLiteral("network_endpoints"));
}

TEST_P(Screens, StartupItemsTab) {
    std::unique_ptr<VNTLaunchdController> page(Storyboard::storyboardWithName(QStringLiteral("Main"))
                                                   ->instantiate<VNTLaunchdController>(QStringLiteral("LaunchdController")));
    page->view()->resize(1100, 460);
    page->view()->show();
    QXKLCTableController* table = page->tableController;
    ASSERT_TRUE(table);
    // Runs the filter work at once in the caller instead of handing it to a queue, so the rows do
    // not depend on the timing of another thread.
    table->filterQueue = [](dispatch::Work work) { work(); };
    // Writes one startup item as JSON text. The strings are joined without escaping, so they must
    // not contain quotes or backslashes. The "disable" and "undeletable" keys appear only when
    // their flag is set; otherwise the key is left out, not given an empty value.
    auto item = [](const std::string& name, const std::string& path, const std::string& plist,
                   const std::string& kind, bool off = false, bool undeletable = false) {
        return "{\"启动项\": \"" + name + "\", \"路径\": \"" + path + "\", \"配置文件\": \"" + plist +
               "\", \"launchType\": \"" + kind + "\"" + (off ? ", \"disable\": \"disable\"" : "") +
               (undeletable ? ", \"undeletable\": \"undeletable\"" : "") + "}";
    };
    // Property lists and units; units of one program told apart by their names.
    const std::string daemons =
        "[" +
        item("cupsd", "/usr/sbin/cupsd", "/Library/LaunchDaemons/org.cups.cupsd.plist", "LaunchDaemons") +
        "," +
        item("backupd", "/usr/local/bin/backupd", "/Library/LaunchDaemons/com.example.backupd.plist.disable",
             "LaunchDaemons", true) +
        "," +
        item("getty@tty1.service", "/sbin/agetty", "/lib/systemd/system/getty@tty1.service", "LaunchDaemons",
             false, true) +
        "," +
        item("getty@tty2.service", "/sbin/agetty", "/lib/systemd/system/getty@tty2.service", "LaunchDaemons",
             true, true) +
        "," +
        item("systemd-networkd.service", "/lib/systemd/systemd-networkd",
             "/lib/systemd/system/systemd-networkd.service", "SystemLaunchDaemons") +
        "]";
    // The two gpg-agent sockets share one program, so only their names tell them apart. They are
    // also the two rows that the search at the end finds.
    const std::string agents =
        "[" +
        item("gpg-agent-browser.socket", "/usr/bin/gpg-agent",
             "/usr/lib/systemd/user/gpg-agent-browser.socket", "LaunchAgents", true, true) +
        "," +
        item("gpg-agent.socket", "/usr/bin/gpg-agent", "/usr/lib/systemd/user/gpg-agent.socket",
             "LaunchAgents", false, true) +
        "," +
        item("pulseaudio.service", "/usr/bin/pulseaudio", "/usr/lib/systemd/user/pulseaudio.service",
             "SystemLaunchAgents") +
        "]";
    // Login items: one of the user's, and a system entry that the user hid (no item of the user's).
    const std::string own = ns::Settings::shared().xdgConfigHome() + "/autostart",
                      system = ns::Settings::shared().launchdRoot() + "/etc/xdg/autostart";
    // The page is already showing when these files are written, but no list has been answered yet;
    // the row count below takes them into account.
    inventory::writeFile(own + "/notes.desktop", "[Desktop Entry]\nName=Notes sync\nExec=/bin/sh -c true\n");
    inventory::writeFile(system + "/user-dirs.desktop",
                         "[Desktop Entry]\nName=User folders update\nExec=/bin/true\n");
    // By the autostart convention a file in the user's folder overrides the system file of the
    // same name, and Hidden=true makes the entry count as deleted.
    inventory::writeFile(own + "/user-dirs.desktop", "[Desktop Entry]\nHidden=true\n");
    ASSERT_EQ(service->daemonsCalls.size(), 1u);
    service->daemonsCalls[0].cb(FakeService::json(daemons), std::nullopt);
    // Checked after the daemons are answered, so it holds whether the page asks for both lists at
    // once or for one after the other.
    ASSERT_EQ(service->agentsCalls.size(), 1u);
    service->agentsCalls[0].cb(FakeService::json(agents), std::nullopt);
    settle();
    // Five daemons and three agents make eight rows, which leaves one for the three desktop files:
    // the hidden entry adds no row of its own.
    ASSERT_EQ(table->tableDatas.size(), 9u);
    table->tableView->selectRow(1);
    // The mark is set by a direct call, without a pointer, so one picture shows it on row 5 beside
    // the selection on row 1.
    table->updateMarkedRow(5, QXKLCTableController::Marked::lastPointRow);
    save(page->view(), QStringLiteral("startup_items"));

    // The delete sheet, its text whole, and the sheet of a refusal with the service's reason.
    auto grabSheet = [&](const QString& name) {
        QMessageBox* sheet = nullptr;
        // A failed assertion inside the lambda leaves only the lambda; the test itself goes on
        // with its next step.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                        sheet = box;
                return sheet != nullptr;
            },
            5000));
        settle();
        QTest::qWait(100);
        const QString sheetPath = dir + "/" + name + (GetParam() ? "_dark" : "_light") + ".png";
        EXPECT_TRUE(sheet->grab().save(sheetPath)) << sheetPath.toStdString();
        // Rejecting closes the sheet without confirming anything, so cupsd is not deleted, and the
        // next search cannot pick up this box again.
        sheet->reject();
        settle();
    };
    // Returns a copy, which stays valid if the table rebuilds its rows. The name must match in
    // full; an unknown name gives an empty row and not a failure.
    auto rowNamed = [&](const char* name) {
        for (const LaunchdRow& row : table->tableDatas)
            if (row.value(QStringLiteral("启动项")).toString() == QString::fromUtf8(name))
                return row;
        return LaunchdRow();
    };
    table->confirmDelete(rowNamed("cupsd"));
    grabSheet(QStringLiteral("delete_sheet"));
    table->showFailure(rowNamed("getty@tty1.service"), QStringLiteral("删除"),
                       StartupRefusal{StartupRefusal::packagesFolder, "/lib/systemd/system/getty@.service", "as logged"}
                           .error());
    grabSheet(QStringLiteral("delete_refused_sheet"));

    // With a search word: the rows held are filtered, and the hits in the names are marked.
    page->searchF->setText(QStringLiteral("gpg-agent"));
    settle();
    // Answered calls stay in daemonsCalls, so a count of 1 means that typing a search word sent no
    // second request.
    EXPECT_EQ(service->daemonsCalls.size(), 1u);
    ASSERT_EQ(table->tableDatas.size(), 2u);
    save(page->view(), QStringLiteral("startup_items_search"));
    // These folders come from the shared settings and not from the fixture, so TearDown does not
    // remove them. Left in place they would be there for the run in the other appearance.
    inventory::removeTree(own);
    inventory::removeTree(system);
}

// The generator names the runs "light" and "dark" instead of 0 and 1, so a failing test says which
// appearance it was.
INSTANTIATE_TEST_SUITE_P(Appearance, Screens, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });

} // namespace
