// The startup-items tab against a service end that the test answers: the fetch of daemons, agents and
// login items and its failures, the controls of each kind, switching by path, deleting after the sheet,
// filter passes that end out of order, and fetches that end after a change or after a later fetch.

#include "FakeService.h"
#include "InventoryTest.h"

#include "Alert.h"
#include "DeleteButtonCell.h"
#include "LaunchdTableModel.h"
#include "QXKLCTableController.h"
#include "QXKSwitchCell.h"
#include "QXTableView.h"
#include "ServiceProxy.h"
#include "StartupRefusal.h"
#include "Storyboard.h"
#include "VNTLaunchdController.h"

#include "foundation/Paths.h"
#include "foundation/Settings.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using inventory::settle;
using inventory::waitFor;

const QString kPlist = QStringLiteral("配置文件");

std::string itemJson(const std::string& name, const std::string& kind, const std::string& plist,
                     bool disabled = false, bool undeletable = false) {
    return "{\"启动项\": \"" + name + "\", \"路径\": \"/opt/" + name + "\", \"配置文件\": \"" + plist +
           "\", \"launchType\": \"" + kind + "\"" + (disabled ? ", \"disable\": \"disable\"" : "") +
           (undeletable ? ", \"undeletable\": \"undeletable\"" : "") + "}";
}

ns::Error refusal(StartupRefusal::Reason reason, const std::string& subject) {
    return StartupRefusal{reason, subject, "as the service logs it"}.error();
}

std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

class LaunchdPage : public ::testing::Test {
  protected:
    void SetUp() override {
        autostart = ns::Settings::shared().xdgConfigHome() + "/autostart";
        systemAutostart = ns::Settings::shared().launchdRoot() + "/etc/xdg/autostart";
        inventory::removeTree(autostart);
        inventory::removeTree(systemAutostart);
        service = std::make_shared<FakeService>();
        ServiceProxy::setSource([this]() -> std::shared_ptr<QXKXpcPS> { return connected ? service : nullptr; });
        page.reset(Storyboard::storyboardWithName(QStringLiteral("Main"))
                       ->instantiate<VNTLaunchdController>(QStringLiteral("LaunchdController")));
        ASSERT_TRUE(page);
        page->view()->resize(1000, 500);
        page->view()->show();
        ASSERT_TRUE(page->tableController);
        table = page->tableController;
        table->filterQueue = [](dispatch::Work work) { work(); };
        tester = std::make_unique<QAbstractItemModelTester>(table->model,
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override {
        tester.reset();
        page.reset();
        ServiceProxy::setSource({});
        Alert::setModalHandler({});
        inventory::removeTree(autostart);
        inventory::removeTree(systemAutostart);
    }
    // Answers the open daemons request and then the agents request that it causes.
    void answer(const std::string& daemons, const std::string& agents) {
        ASSERT_EQ(service->daemonsCalls.size(), 1u);
        answerAt(0, daemons, agents);
    }
    // The same for one of several open daemons requests, by the order they were made in.
    void answerAt(size_t index, const std::string& daemons, const std::string& agents) {
        ASSERT_LT(index, service->daemonsCalls.size());
        auto d = service->daemonsCalls[index];
        service->daemonsCalls.erase(service->daemonsCalls.begin() + std::ptrdiff_t(index));
        d.cb(FakeService::json(daemons), std::nullopt);
        ASSERT_EQ(service->agentsCalls.size(), 1u);
        auto a = service->agentsCalls.front();
        service->agentsCalls.clear();
        a.cb(FakeService::json(agents), std::nullopt);
        settle();
    }
    QStringList shown(const QString& key = QStringLiteral("启动项")) const {
        QStringList out;
        for (const LaunchdRow& row : table->tableDatas)
            out << row.value(key).toString();
        return out;
    }
    QXKSwitchCell* switchOf(int row) const {
        return static_cast<QXKSwitchCell*>(table->cellWidget(QStringLiteral("disable"), row));
    }
    DeleteButtonCell* deleteOf(int row) const {
        return static_cast<DeleteButtonCell*>(table->cellWidget(QStringLiteral("delete"), row));
    }

    std::string autostart, systemAutostart;
    std::shared_ptr<FakeService> service;
    bool connected = true;
    std::unique_ptr<VNTLaunchdController> page;
    QPointer<QXKLCTableController> table;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(LaunchdPage, DaemonsAgentsAndLoginItemsInNameOrder) {
    inventory::writeFile(autostart + "/tool.desktop", "[Desktop Entry]\nName=Tool\nExec=/bin/true --x\n");
    inventory::writeFile(autostart + "/gone.desktop", "[Desktop Entry]\nExec=/no/such/program\n");
    ASSERT_EQ(service->daemonsCalls.size(), 1u);
    EXPECT_EQ(service->daemonsCalls[0].home, ns::homeDirectory());
    answer(array({itemJson("zd", "LaunchDaemons", "/L/zd.plist"), itemJson("sd", "SystemLaunchDaemons", "/S/sd.plist")}),
           array({itemJson("Ag", "LaunchAgents", "/L/ag.plist")}));
    EXPECT_EQ(service->agentsCalls.size(), 0u);
    // Code points: capitals first. The login item is named by its entry; the one whose program cannot be
    // found is not listed.
    EXPECT_EQ(shown(), (QStringList{"Ag", "Tool", "sd", "zd"}));
    EXPECT_EQ(shown(QStringLiteral("launchType")),
              (QStringList{"LaunchAgents", "LoginItems", "SystemLaunchDaemons", "LaunchDaemons"}));
    EXPECT_EQ(table->model->data(table->model->index(1, 0)).toString(), QStringLiteral("Tool"));
    EXPECT_EQ(table->model->data(table->model->index(1, 1)).toString(), QStringLiteral("/bin/true"));

    // A new fetch keeps the selected item selected, and its delete button, also at the same index.
    for (const std::string other : {"Ah", "a0"}) {
        table->tableView->selectRow(int(shown().indexOf("zd")));
        table->reload();
        answer(array({itemJson("zd", "LaunchDaemons", "/L/zd.plist"), itemJson("sd", "SystemLaunchDaemons", "/S/sd.plist")}),
               array({itemJson(other, "LaunchAgents", "/L/" + other + ".plist")}));
        const int row = int(shown().indexOf("zd"));
        EXPECT_EQ(table->selectedRow(), row) << other;
        EXPECT_EQ(table->lastSelectRow, row) << other;
        EXPECT_TRUE(deleteOf(row)->btn->isVisible()) << other;
        EXPECT_FALSE(deleteOf(0)->btn->isVisible()) << other;
    }
}

TEST_F(LaunchdPage, ATableLoadedWithoutTheServiceFetchesWhenShown) {
    TearDown();
    connected = false;
    SetUp();
    EXPECT_TRUE(service->daemonsCalls.empty());
    connected = true;
    page->view()->hide();
    page->view()->show();
    ASSERT_EQ(service->daemonsCalls.size(), 1u);
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    page->view()->hide();
    page->view()->show();
    EXPECT_TRUE(service->daemonsCalls.empty());
    EXPECT_EQ(shown(), QStringList{"a"});
}

TEST_F(LaunchdPage, AFailedReplyKeepsTheRowsOnScreen) {
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    ASSERT_EQ(shown(), QStringList{"a"});
    struct Case {
        const char* name;
        bool failAgents; // the daemons reply succeeds and the agents reply fails
        QXKXpcPS::OptData data;
        QXKXpcPS::OptError error;
    };
    ns::Error denied;
    denied.domain = ns::kCocoaErrorDomain;
    denied.code = 257;
    const std::vector<Case> cases = {
        {"no data, an error", false, std::nullopt, denied},
        {"no data, no error", false, std::nullopt, std::nullopt},
        {"not JSON", false, FakeService::json("[{"), std::nullopt},
        {"not an array", false, FakeService::json("{\"a\": 1}"), std::nullopt},
        {"an array of texts", false, FakeService::json("[\"a\"]"), std::nullopt},
        {"agents fail", true, std::nullopt, denied},
        {"agents not JSON", true, FakeService::json("nope"), std::nullopt},
    };
    for (const Case& c : cases) {
        table->reload();
        ASSERT_EQ(service->daemonsCalls.size(), 1u) << c.name;
        auto d = service->daemonsCalls.front();
        service->daemonsCalls.clear();
        if (c.failAgents) {
            d.cb(FakeService::json(array({itemJson("new", "LaunchDaemons", "/L/new.plist")})), std::nullopt);
            ASSERT_EQ(service->agentsCalls.size(), 1u) << c.name;
            auto a = service->agentsCalls.front();
            service->agentsCalls.clear();
            a.cb(c.data, c.error);
        } else {
            d.cb(c.data, c.error);
            EXPECT_TRUE(service->agentsCalls.empty()) << c.name;
        }
        settle();
        EXPECT_EQ(shown(), QStringList{"a"}) << c.name;
    }
    // Without a connection nothing is asked and the rows stay.
    connected = false;
    table->reload();
    EXPECT_TRUE(service->daemonsCalls.empty());
    EXPECT_EQ(shown(), QStringList{"a"});
}

TEST_F(LaunchdPage, SwitchAndDeleteButtonByKind) {
    inventory::writeFile(autostart + "/login.desktop", "[Desktop Entry]\nExec=/bin/true\n");
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist", true),
                  itemJson("b", "SystemLaunchDaemons", "/S/b.plist"),
                  itemJson("e", "LaunchDaemons", "/lib/systemd/system/e.service", false, true)}),
           array({itemJson("c", "LaunchAgents", "/L/c.plist"),
                  itemJson("d", "SystemLaunchAgents", "/S/d.plist")}));
    ASSERT_EQ(shown(), (QStringList{"a", "b", "c", "d", "e", "true"}));
    struct Expect {
        bool switchShown;
        int switchState;
        bool deletable;
    };
    // A login item's switch shows that it starts, and cannot be switched; an item that the service would
    // refuse to delete ("undeletable": a unit of the system's packages) keeps its switch only.
    const std::vector<Expect> expected = {
        {true, KEPSwitch::stateOff, true}, {false, KEPSwitch::stateOn, false},
        {true, KEPSwitch::stateOn, true},  {false, KEPSwitch::stateOn, false},
        {true, KEPSwitch::stateOn, false}, {true, KEPSwitch::stateOn, true}};
    table->tableView->clearSelection();
    for (int row = 0; row < 6; ++row) {
        ASSERT_TRUE(switchOf(row) && deleteOf(row)) << row;
        EXPECT_EQ(switchOf(row)->isVisible(), expected[size_t(row)].switchShown) << row;
        EXPECT_EQ(switchOf(row)->swb->_state, expected[size_t(row)].switchState) << row;
        EXPECT_EQ(switchOf(row)->swb->isEnabled(), row != 5) << row;
        // The delete button shows on the hovered row, and stays on the selected one.
        EXPECT_FALSE(deleteOf(row)->btn->isVisible()) << row;
        table->updateMarkedRow(row, QXKLCTableController::Marked::lastPointRow);
        EXPECT_EQ(deleteOf(row)->btn->isVisible(), expected[size_t(row)].deletable) << row;
        table->tableView->selectRow(row);
        table->updateMarkedRow(-1, QXKLCTableController::Marked::lastPointRow);
        EXPECT_EQ(deleteOf(row)->btn->isVisible(), expected[size_t(row)].deletable) << row;
        table->tableView->clearSelection();
        EXPECT_FALSE(deleteOf(row)->btn->isVisible()) << row;
    }
}

TEST_F(LaunchdPage, SwitchOutcomeUpdatesTheRowOfItsPath) {
    answer(array({itemJson("b", "LaunchAgents", "/L/b.plist"), itemJson("c", "LaunchAgents", "/L/c.plist.disable.plist.disable", true)}),
           array({}));
    ASSERT_EQ(shown(), (QStringList{"b", "c"}));
    QTest::mouseClick(switchOf(0)->swb, Qt::LeftButton);
    ASSERT_EQ(service->switches.size(), 1u);
    EXPECT_EQ(service->switches[0].path, "/L/b.plist");
    EXPECT_FALSE(service->switches[0].enable);

    // A refetch moves the row before the answer comes.
    table->reload();
    answer(array({itemJson("a", "LaunchAgents", "/L/a.plist"), itemJson("b", "LaunchAgents", "/L/b.plist"),
                  itemJson("c", "LaunchAgents", "/L/c.plist.disable.plist.disable", true)}),
           array({}));
    ASSERT_EQ(shown(), (QStringList{"a", "b", "c"}));
    service->switches[0].cb(true);
    settle();
    EXPECT_EQ(shown(kPlist), (QStringList{"/L/a.plist", "/L/b.plist.disable", "/L/c.plist.disable.plist.disable"}));
    EXPECT_EQ(shown(QStringLiteral("disable")), (QStringList{"", "disable", "disable"}));
    EXPECT_EQ(switchOf(1)->swb->_state, KEPSwitch::stateOff);
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOn);

    // Enabling replaces only the trailing ".plist.disable".
    service->switches.clear();
    QTest::mouseClick(switchOf(2)->swb, Qt::LeftButton);
    ASSERT_EQ(service->switches.size(), 1u);
    EXPECT_TRUE(service->switches[0].enable);
    service->switches[0].cb(true);
    settle();
    EXPECT_EQ(shown(kPlist)[2], QStringLiteral("/L/c.plist.disable.plist"));
    EXPECT_EQ(shown(QStringLiteral("disable"))[2], QString());

    // Refused: the switch shows the row's state again, and the service's reason is said; unanswered: it stays
    // where the user put it.
    QStringList texts;
    Alert::setModalHandler([&](Alert& alert) {
        texts << alert.messageText() << alert.informativeText();
        return Alert::firstButtonReturn;
    });
    service->switches.clear();
    QTest::mouseClick(switchOf(0)->swb, Qt::LeftButton);
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOff);
    service->switches[0].cb(false, refusal(StartupRefusal::vendorLinks, {}));
    settle();
    EXPECT_EQ(texts, (QStringList{"警告！", "a停用失败：它由系统软件包的链接启动"}));
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOn);
    EXPECT_EQ(shown(kPlist)[0], QStringLiteral("/L/a.plist"));
    QTest::mouseClick(switchOf(0)->swb, Qt::LeftButton);
    settle();
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOff);
    // Without a connection it counts as refused.
    connected = false;
    QTest::mouseClick(switchOf(2)->swb, Qt::LeftButton);
    settle();
    EXPECT_EQ(switchOf(2)->swb->_state, KEPSwitch::stateOn);
    EXPECT_EQ(service->switches.size(), 2u);
}

TEST_F(LaunchdPage, DeletionOnlyAfterTheSheetIsConfirmed) {
    inventory::writeFile(autostart + "/login.desktop", "[Desktop Entry]\nExec=/bin/true\n");
    inventory::writeFile(autostart + "/other.desktop", "[Desktop Entry]\nExec=/bin/false\n");
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    ASSERT_EQ(shown(), (QStringList{"a", "false", "true"}));
    QStringList texts;
    int response = 1001;
    Alert::setModalHandler([&](Alert& alert) {
        texts = alert.buttonTitles();
        texts << alert.messageText() << alert.informativeText();
        return response;
    });
    table->updateMarkedRow(0, QXKLCTableController::Marked::lastPointRow);
    deleteOf(0)->btn->click();
    // The sheet names the item and its file.
    const QString confirmation =
        QStringLiteral("删除后无法恢复，请谨慎操作\n\n启动项：a\n配置文件：/L/a.plist");
    EXPECT_EQ(texts, (QStringList{"确定", "取消", "您确定要删除此启动项吗？", confirmation}));
    EXPECT_TRUE(service->deletions.empty());
    EXPECT_TRUE(service->daemonsCalls.empty());

    response = 1000;
    deleteOf(0)->btn->click();
    ASSERT_EQ(service->deletions.size(), 1u);
    EXPECT_EQ(service->deletions[0].path, "/L/a.plist");
    EXPECT_TRUE(service->daemonsCalls.empty());
    // Whatever the answer, the list is fetched again; a refusal is said on a sheet, never shown as done.
    texts.clear();
    service->deletions[0].cb(false);
    settle();
    EXPECT_EQ(service->daemonsCalls.size(), 1u);
    EXPECT_EQ(texts, (QStringList{"确定", "警告！", "a删除失败"}));
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    // The service's reason, in the app's words.
    const std::vector<std::pair<ns::Error, QString>> reasons = {
        {refusal(StartupRefusal::ownedByPackage, "systemd"), "a删除失败：它的文件属于软件包“systemd”"},
        {refusal(StartupRefusal::packageDatabase, "/L/a.plist"),
         "a删除失败：无法完整读取软件包数据库，不能确定它的文件不属于系统的软件包"},
        {refusal(StartupRefusal::templateInUse, "x@b.service"), "a删除失败：它的模板还启动“x@b.service”"},
        {ns::Error{"NSCocoaErrorDomain", 4099, {}}, "a删除失败"}, // not a reason of the service's
    };
    for (const auto& [error, said] : reasons) {
        texts.clear();
        const size_t asked = service->deletions.size();
        deleteOf(0)->btn->click();
        ASSERT_EQ(service->deletions.size(), asked + 1);
        service->deletions.back().cb(false, error);
        settle();
        EXPECT_EQ(texts, (QStringList{"确定", "警告！", said})); // the last sheet
        answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    }
    texts.clear();
    deleteOf(0)->btn->click();
    service->deletions.back().cb(true);
    settle();
    EXPECT_EQ(texts, (QStringList{"确定", "取消", "您确定要删除此启动项吗？", confirmation}));
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));

    // A login item is removed by the app itself: its entry file goes, the other stays.
    texts.clear();
    table->updateMarkedRow(2, QXKLCTableController::Marked::lastPointRow);
    deleteOf(2)->btn->click();
    EXPECT_FALSE(std::filesystem::exists(autostart + "/login.desktop"));
    EXPECT_TRUE(std::filesystem::exists(autostart + "/other.desktop"));
    EXPECT_EQ(texts.size(), 4u); // the confirmation only
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist")}), array({}));
    EXPECT_EQ(shown(), (QStringList{"a", "false"}));
}

TEST_F(LaunchdPage, LoginItemsAreTheirEntriesAndAFailedRemovalIsSaid) {
    // Two entries of one program, a system entry, and one that the user hid.
    inventory::writeFile(autostart + "/tail-one.desktop",
                         "[Desktop Entry]\nName=Tail one\nExec=/bin/true -f /dev/one\n");
    inventory::writeFile(autostart + "/tail-two.desktop",
                         "[Desktop Entry]\nName=Tail two\nExec=/bin/true -f /dev/two\n");
    inventory::writeFile(systemAutostart + "/sys.desktop", "[Desktop Entry]\nName=Sys\nExec=/bin/false\n");
    inventory::writeFile(systemAutostart + "/gone.desktop", "[Desktop Entry]\nName=Gone\nExec=/bin/false\n");
    inventory::writeFile(autostart + "/gone.desktop", "[Desktop Entry]\nHidden=true\n");
    answer(array({}), array({}));
    // The system entry that the user hid is no item of the user's.
    ASSERT_EQ(shown(), (QStringList{"Sys", "Tail one", "Tail two"}));
    EXPECT_EQ(shown(kPlist), (QStringList{QString::fromStdString(systemAutostart + "/sys.desktop"),
                                          QString::fromStdString(autostart + "/tail-one.desktop"),
                                          QString::fromStdString(autostart + "/tail-two.desktop")}));
    EXPECT_EQ(shown(QStringLiteral("disable")), (QStringList{"", "", ""}));
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOn);

    QStringList texts;
    Alert::setModalHandler([&](Alert& alert) {
        texts << alert.messageText() << alert.informativeText();
        return Alert::firstButtonReturn;
    });
    auto remove = [&](const QString& name) {
        const int row = int(shown().indexOf(name));
        ASSERT_GE(row, 0) << name.toStdString();
        table->updateMarkedRow(row, QXKLCTableController::Marked::lastPointRow);
        deleteOf(row)->btn->click();
        answer(array({}), array({}));
    };
    // One of the two entries of one program: the other stays.
    remove(QStringLiteral("Tail one"));
    EXPECT_FALSE(std::filesystem::exists(autostart + "/tail-one.desktop"));
    EXPECT_TRUE(std::filesystem::exists(autostart + "/tail-two.desktop"));
    EXPECT_EQ(shown(), (QStringList{"Sys", "Tail two"}));
    // The system entry is hidden for the user: gone from the list, as the sheet said.
    remove(QStringLiteral("Sys"));
    EXPECT_TRUE(std::filesystem::exists(systemAutostart + "/sys.desktop"));
    EXPECT_TRUE(std::filesystem::exists(autostart + "/sys.desktop"));
    EXPECT_EQ(shown(), QStringList{"Tail two"});
    EXPECT_EQ(texts.size(), 4); // the two confirmations
    // An entry gone from the system's folder since the list was read cannot be hidden: that is said.
    texts.clear();
    inventory::writeFile(systemAutostart + "/sys.desktop", "[Desktop Entry]\nName=Sys\nExec=/bin/false\n");
    std::filesystem::remove(autostart + "/sys.desktop");
    table->reload();
    answer(array({}), array({}));
    ASSERT_EQ(shown(), (QStringList{"Sys", "Tail two"}));
    std::filesystem::remove(systemAutostart + "/sys.desktop");
    remove(QStringLiteral("Sys"));
    EXPECT_EQ(texts, (QStringList{"您确定要删除此启动项吗？",
                                  "删除后无法恢复，请谨慎操作\n\n启动项：Sys\n配置文件：" +
                                      QString::fromStdString(systemAutostart + "/sys.desktop"),
                                  "警告！", "Sys删除失败"}));
    EXPECT_FALSE(std::filesystem::exists(autostart + "/sys.desktop"));
}

TEST_F(LaunchdPage, AFetchReadBeforeASwitchChangedNeverShowsTheOldState) {
    const std::string on = array({itemJson("b", "LaunchDaemons", "/L/b.plist")});
    const std::string off = array({itemJson("b", "LaunchDaemons", "/L/b.plist.disable", true)});
    answer(on, array({}));
    // A fetch is under way when the switch is turned off; the service turns the item off, and then the fetch's
    // rows come as they were read before.
    table->reload();
    QTest::mouseClick(switchOf(0)->swb, Qt::LeftButton);
    ASSERT_EQ(service->switches.size(), 1u);
    service->switches[0].cb(true);
    settle();
    ASSERT_EQ(shown(kPlist), QStringList{"/L/b.plist.disable"});
    answer(on, array({}));
    EXPECT_EQ(shown(kPlist), QStringList{"/L/b.plist.disable"});
    EXPECT_EQ(shown(QStringLiteral("disable")), QStringList{"disable"});
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOff);
    // Another fetch was made for them.
    answer(off, array({}));
    EXPECT_EQ(shown(kPlist), QStringList{"/L/b.plist.disable"});

    // With a fetch begun after the change on its way, the older one's rows wait for it, and nothing more is
    // fetched.
    service->switches.clear();
    table->reload();
    QTest::mouseClick(switchOf(0)->swb, Qt::LeftButton);
    ASSERT_EQ(service->switches.size(), 1u);
    service->switches[0].cb(true);
    settle();
    table->reload();
    ASSERT_EQ(service->daemonsCalls.size(), 2u);
    answerAt(0, off, array({}));
    EXPECT_EQ(service->daemonsCalls.size(), 1u);
    EXPECT_EQ(shown(kPlist), QStringList{"/L/b.plist"});
    EXPECT_EQ(switchOf(0)->swb->_state, KEPSwitch::stateOn);
    answer(on, array({}));
    EXPECT_EQ(shown(kPlist), QStringList{"/L/b.plist"});
}

TEST_F(LaunchdPage, AFetchThatEndsAfterALaterOneIsNotShown) {
    // A fetch is under way when an item is deleted; the fetch made after the deletion ends first, and the older
    // one ends later with the item still in it.
    answer(array({itemJson("a", "LaunchDaemons", "/L/a.plist"), itemJson("c", "LaunchDaemons", "/L/c.plist")}),
           array({}));
    ASSERT_EQ(shown(), (QStringList{"a", "c"}));
    table->reload();
    Alert::setModalHandler([](Alert&) { return Alert::firstButtonReturn; });
    table->updateMarkedRow(0, QXKLCTableController::Marked::lastPointRow);
    deleteOf(0)->btn->click();
    ASSERT_EQ(service->deletions.size(), 1u);
    service->deletions[0].cb(true);
    settle();
    ASSERT_EQ(service->daemonsCalls.size(), 2u);
    answerAt(1, array({itemJson("c", "LaunchDaemons", "/L/c.plist")}), array({}));
    EXPECT_EQ(shown(), QStringList{"c"});
    answerAt(0, array({itemJson("a", "LaunchDaemons", "/L/a.plist"), itemJson("c", "LaunchDaemons", "/L/c.plist")}),
             array({}));
    EXPECT_EQ(shown(), QStringList{"c"});
    EXPECT_TRUE(service->daemonsCalls.empty());
}

TEST_F(LaunchdPage, SearchWordAndKindFilterTheHeldRowsAndOnlyTheLatestPassIsShown) {
    std::vector<dispatch::Work> passes;
    table->filterQueue = [&passes](dispatch::Work work) { passes.push_back(std::move(work)); };
    const std::string daemons = array({itemJson("Alpha", "LaunchDaemons", "/L/a.plist"),
                                       itemJson("Beta", "SystemLaunchDaemons", "/S/b.plist")});
    answer(daemons, array({}));
    // Neither the search word nor the kind fetches the list again.
    page->searchF->setText(QStringLiteral("a"));
    page->combox->setCurrentIndex(1); // SystemLaunchDaemons
    emit page->combox->activated(1);
    EXPECT_EQ(table->type, QStringLiteral("SystemLaunchDaemons"));
    EXPECT_TRUE(service->daemonsCalls.empty());
    ASSERT_EQ(passes.size(), 3u);
    // The passes end in reverse order: the newest one's rows stay.
    for (auto it = passes.rbegin(); it != passes.rend(); ++it)
        (*it)();
    settle();
    EXPECT_EQ(shown(), QStringList{"Beta"});
    passes.clear();
    page->searchF->clear();
    page->combox->setCurrentIndex(0);
    emit page->combox->activated(0);
    for (auto& pass : passes)
        pass();
    settle();
    EXPECT_EQ(shown(), (QStringList{"Alpha", "Beta"}));
    EXPECT_TRUE(service->daemonsCalls.empty());
}

} // namespace
