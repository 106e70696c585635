// The kernel-modules tab over a fixture /proc/modules and /sys/module: the cells' texts, the list with its
// sort keys, the selection it posts and its refresh button, and the classes pane with the class chain.

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTest>

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <set>
#include <map>

#include "../core/FixtureTree.h"
#include "../uikit/ShownToolTip.h"
#include "DictArrayController.h"
#include "KEPLabel.h"
#include "KextBundleClassesController.h"
#include "KextCell.h"
#include "KextListController.h"
#include "KextSplitController.h"
#include "StatusButton.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

namespace {

// Three loaded modules (e1000 uses nothing; bridge uses stp and llc; stp uses llc) with drivers of their
// own, and one module built into the kernel.
struct Modules {
    // Holds the files that the roots point to, so it has to live as long as the settings use them.
    FixtureTree t;
    std::string savedSys, savedProc;
    Modules() {
        // The fourth field names the modules that use the one on the line. "bridge" on the lines
        // of stp and llc therefore makes both of them dependencies of bridge, and bridge's own "-"
        // says that nothing uses it.
        t.file("proc/modules", "bridge 290816 0 - Live 0xffffffffc0a00000\n"
                               "stp 16384 1 bridge, Live 0xffffffffc0900000\n"
                               "llc 16384 2 bridge,stp, Live 0xffffffffc0800000\n"
                               "e1000 155648 0 - Live 0xffffffffc0700000\n");
        // e1000 gets two drivers, but only the first has a link to a device. The class test counts
        // on this difference: one instance for e1000, none for e1000e.
        t.link("sys/module/e1000/drivers/pci:e1000", "../../../bus/pci/drivers/e1000");
        t.link("sys/module/e1000/drivers/pci:e1000e", "../../../bus/pci/drivers/e1000e");
        t.link("sys/bus/pci/drivers/e1000/module", "../../../../module/e1000");
        t.link("sys/bus/pci/drivers/e1000/0000:00:03.0", "../../../../devices/pci0000:00/0000:00:03.0");
        t.dir("sys/bus/pci/drivers/e1000e");
        t.dir("sys/module/bridge");
        // "kernel" has a folder but no line in proc/modules, which makes it the fifth row of the
        // list and the only one built in. stp and llc are the opposite case, with a line and no
        // folder.
        t.dir("sys/module/kernel/parameters");
        savedSys = ns::Settings::shared().sysRoot();
        savedProc = ns::Settings::shared().procRoot();
        ns::Settings::shared().setSysRoot(t.path("sys"));
        ns::Settings::shared().setProcRoot(t.path("proc"));
    }
    // Runs as well when an ASSERT leaves the test early, so later tests, the live one among them,
    // find the former roots again. Tests declare Modules first, so their controllers are gone
    // before this happens.
    ~Modules() {
        ns::Settings::shared().setSysRoot(savedSys);
        ns::Settings::shared().setProcRoot(savedProc);
    }
};

ns::Value row(ns::Value::Dict d) {
    return ns::Value(std::move(d));
}

// Reads the display texts in the model's present row order, so a comparison checks the sorting
// along with the texts.
std::vector<std::string> column(const QAbstractItemModel* m, int col) {
    std::vector<std::string> out;
    for (int r = 0; r < m->rowCount(); ++r)
        out.push_back(m->index(r, col).data().toString().toStdString());
    return out;
}

// Looks the column up by identifier, so the tests do not depend on the order of the columns. An
// unknown identifier gives -1, which is no valid column.
int columnOf(const QString& id) {
    const auto cols = KextListController::columns();
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].identifier == id)
            return int(i);
    return -1;
}

// Records what was selected at the moment of each post. Declared before the list, it catches the
// posts of the first load and outlives the controller that sends them.
struct Posts {
    std::vector<ns::Value::Array> selections;
    ns::NotificationCenter::Token token;
    Posts() {
        token = ns::NotificationCenter::defaultCenter().addObserver(kSelectObject, nullptr, [this](const ns::Notification& n) {
            // The pointer form of any_cast gives null for another type instead of throwing, and
            // the QPointer is null once its controller is gone. Both cases are recorded as an
            // empty selection, so the number of entries stays the number of posts.
            const auto* p = std::any_cast<QPointer<DictArrayController>>(&n.object);
            selections.push_back(p && *p ? (*p)->selectedObjects() : ns::Value::Array());
        });
    }
    // The observer captures this object and must not be called after it is gone.
    ~Posts() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

} // namespace

TEST(KextCell, TextsOfEveryColumn) {
    const std::string uuid16("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
    // The length is needed here: the seventeenth byte is zero and would end the string at 16
    // bytes, the length of an ordinary UUID.
    const std::string id20("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x11\x22\x33", 20);
    // 512 is below 1024 and stays in bytes, while 1536 / 1024 is shown as 1.50k.
    const ns::Value r = row({
        {"OSBundleLoadAddress", ns::Value(uint64_t(0xffffffffc0a00000ull))},
        {"OSBundleLoadSize", ns::Value(uint64_t(512))},
        {"OSBundleWiredSize", ns::Value(uint64_t(1536))},
        {"OSBundleDependencies", ns::Value(ns::Value::Array{ns::Value(1), ns::Value(6), ns::Value(7)})},
        {"OSBundleUUID", ns::Value::data(uuid16.data(), 16)},
        {"OSBundleStarted", ns::Value(true)},
        {"OSBundlePrelinked", ns::Value(false)},
        {"OSBundleLoadTag", ns::Value(int64_t(12))},
        {"CFBundleIdentifier", ns::Value("bridge")},
    });
    // Values of the wrong type under known keys: a text for the address, an array for the size, a
    // text among the dependency numbers.
    const ns::Value odd = row({
        {"OSBundleLoadAddress", ns::Value("not a number")},
        {"OSBundleLoadSize", ns::Value(ns::Value::Array{})},
        {"OSBundleDependencies", ns::Value(ns::Value::Array{ns::Value("x")})},
        {"OSBundleUUID", ns::Value::data(id20.data(), 20)},
    });
    // The edges: address zero still fills 16 digits, 1024 and 1048576 (1024 * 1024) are the first
    // sizes of the next unit, and an id of two bytes is written as plain hex digits.
    const ns::Value zero = row({
        {"OSBundleLoadAddress", ns::Value(uint64_t(0))},
        {"OSBundleLoadSize", ns::Value(uint64_t(1024))},
        {"OSBundleWiredSize", ns::Value(uint64_t(1048576))},
        {"OSBundleDependencies", ns::Value(ns::Value::Array{})},
        {"OSBundleUUID", ns::Value::data("\xaa\xbb", 2)},
    });
    struct Case {
        const ns::Value* row;
        const char* column;
        const char* text;
    };
    // Only the 16-byte id is grouped with dashes and in capitals; other lengths give lower-case
    // digits without dashes. The entries point to the rows above, which live until the end of the
    // test.
    const Case cases[] = {
        {&r, "OSBundleLoadAddress", "0Xffffffffc0a00000"},
        {&zero, "OSBundleLoadAddress", "0X0000000000000000"},
        {&r, "OSBundleLoadSize", "512byte"},
        {&zero, "OSBundleLoadSize", "1.00k"},
        {&r, "OSBundleWiredSize", "1.50k"},
        {&zero, "OSBundleWiredSize", "1.00M"},
        {&r, "OSBundleDependencies", "1,6,7"},
        {&zero, "OSBundleDependencies", ""},
        {&r, "OSBundleUUID", "12345678-9ABC-DEF0-0123-456789ABCDEF"},
        {&odd, "OSBundleUUID", "0123456789abcdef1032547698badcfe00112233"}, // a 20-byte build id
        {&zero, "OSBundleUUID", "aabb"},
        {&r, "OSBundleStarted", "1"},
        {&r, "OSBundlePrelinked", "0"},
        {&r, "OSBundleLoadTag", "12"},
        {&r, "CFBundleIdentifier", "bridge"},
        {&r, "CFBundleVersion", ""},     // missing
        {&odd, "OSBundleLoadAddress", ""}, // not a number: empty, never another row's text
        {&odd, "OSBundleLoadSize", ""},
        {&odd, "OSBundleDependencies", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KextCell::text(*c.row, QString::fromLatin1(c.column)).toStdString(), c.text) << c.column;
    // The added sort texts.
    const ns::Value enriched = KextListController::enrich(r);
    // The "_s" keys hold the cell's text, so arrays and raw bytes can be sorted as text.
    EXPECT_EQ(enriched["OSBundleDependencies_s"].string(), "1,6,7");
    EXPECT_EQ(enriched["OSBundleUUID_s"].string(), "12345678-9ABC-DEF0-0123-456789ABCDEF");
    // A value without a usable text, or one that is missing, leaves its sort key null rather than
    // an empty string.
    EXPECT_TRUE(KextListController::enrich(odd)["OSBundleDependencies_s"].isNull());
    EXPECT_TRUE(KextListController::enrich(row({}))["OSBundleUUID_s"].isNull());
}

// Module names, paths and class names come from the system: the tables' tool tips show them as written.
TEST(KextList, ToolTipsShowTheTextsAsWritten) {
    DictArrayController rows({{QStringLiteral("name"), QStringLiteral("Name"), 100, QStringLiteral("name")}});
    rows.textForCell = [](const ns::Value& r, const QString& id) {
        return QString::fromStdString(r[id.toStdString()].string());
    };
    ns::Value::Array content;
    for (const QString& text : htmlLikeTexts())
        content.push_back(row({{"name", ns::Value(text.toStdString())}}));
    rows.setContent(std::move(content));
    // An ASSERT, because the loop takes the expected text by row number and would run past the
    // list if there were more rows than texts.
    ASSERT_EQ(rows.rowCount(), htmlLikeTexts().size());
    for (int r = 0; r < rows.rowCount(); ++r) {
        SCOPED_TRACE(r);
        const QModelIndex i = rows.index(r, 0);
        EXPECT_EQ(i.data().toString(), htmlLikeTexts()[r]);
        EXPECT_EQ(shownToolTip(i.data(Qt::ToolTipRole)), htmlLikeTexts()[r]);
    }
}

TEST(KextList, ReadsSortsAndPostsItsSelection) {
    // The order of these declarations matters: the fixture roots are in place before the list is
    // built, and the observer is listening before it loads.
    Modules m;
    Posts posts;
    KextListController list;
    // In this mode a broken model rule is logged as a warning and does not abort the test.
    QAbstractItemModelTester tester(list.arrayController, QAbstractItemModelTester::FailureReportingMode::Warning);
    list.view()->resize(1200, 400);
    list.viewWillAppear();
    list.view()->show();
    // Four lines of proc/modules and the "kernel" folder. bridge and e1000 appear in both places
    // and count once.
    ASSERT_EQ(list.datas().size(), 5u);
    QAbstractItemModel* model = list.tableView->model();
    // The emptied list, then the first row.
    ASSERT_EQ(posts.selections.size(), 1u);
    // The first load posts once, with one row selected; the pair of posts made by a refresh is
    // checked further down.
    ASSERT_EQ(posts.selections[0].size(), 1u);
    EXPECT_EQ(list.tableView->selectionModel()->selectedRows().size(), 1);

    // Dependencies sort by their text ("3" before "3,4"); modules without any first.
    list.tableView->horizontalHeader()->setSortIndicator(columnOf(QStringLiteral("OSBundleDependencies")),
                                                         Qt::AscendingOrder);
    EXPECT_EQ(column(model, 0), (std::vector<std::string>{"e1000", "kernel", "llc", "stp", "bridge"}));
    // The numbers are those of the modules used: stp uses only llc, so llc is 3, and bridge uses
    // llc and stp, so stp is 4.
    EXPECT_EQ(column(model, columnOf(QStringLiteral("OSBundleDependencies"))),
              (std::vector<std::string>{"", "", "", "3", "3,4"}));
    // Only the built-in "kernel", second in this order, is marked with 1.
    EXPECT_EQ(column(model, columnOf(QStringLiteral("OSKernelResource"))),
              (std::vector<std::string>{"0", "1", "0", "0", "0"}));

    // The user's selection is posted; a refresh posts the emptied list and the new first row.
    list.tableView->selectRow(4);
    // Row 4 is the fifth and last row in the order set above, which is bridge. Looking at the last
    // post leaves open how many came before it.
    ASSERT_EQ(posts.selections.back().size(), 1u);
    EXPECT_EQ(posts.selections.back()[0]["CFBundleIdentifier"].string(), "bridge");
    // Cleared so that the two posts counted next can only come from the refresh.
    posts.selections.clear();
    list.reloadData();
    ASSERT_EQ(posts.selections.size(), 2u);
    EXPECT_TRUE(posts.selections[0].empty());
    // Compared with the first row on screen, not with a fixed name: the sorting chosen above still
    // applies after the refresh.
    EXPECT_EQ(posts.selections[1][0]["CFBundleIdentifier"].string(), column(model, 0)[0]);

    // A first column of 50 points or more keeps its width when the page comes on screen again.
    list.tableView->setColumnWidth(0, 120);
    list.viewWillAppear();
    EXPECT_EQ(list.tableView->columnWidth(0), 120);
}

TEST(KextPage, ClassesOfTheSelectedModuleAndTheClassChain) {
    Modules m;
    KextSplitController page;
    page.view()->resize(1200, 800);
    page.view()->show();
    ASSERT_TRUE(page.list);
    ASSERT_TRUE(page.classCtl);
    // Both names must lead to the same label, or the chain written by the classes pane would not
    // appear on the page.
    EXPECT_EQ(page.classCtl->classLable, page.classLabel);
    page.list->viewWillAppear();
    QTest::qWait(20);
    // Selects by name because row numbers depend on the sorting, then runs the event loop briefly
    // so that queued work reaches the classes pane. An unknown name leaves the selection as it
    // was.
    auto selectModule = [&](const std::string& name) {
        QAbstractItemModel* model = page.list->tableView->model();
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, 0).data().toString().toStdString() == name)
                page.list->tableView->selectRow(r);
        QTest::qWait(20);
    };
    selectModule("e1000");
    // Fetched once and used for every module selected below: the pane changes the contents of this
    // model, so the pointer keeps showing the current classes.
    QAbstractItemModel* classes = page.classCtl->tableView->model();
    EXPECT_EQ(page.classCtl->titleLbl->stringValue(), QStringLiteral("e1000"));
    // A driver link such as "pci:e1000e" is split at the colon: the part after it is the class,
    // the part before it the second column.
    EXPECT_EQ(column(classes, 0), (std::vector<std::string>{"e1000", "e1000e"}));
    EXPECT_EQ(column(classes, 1), (std::vector<std::string>{"pci", "pci"}));
    // The instances are the device links in the driver's folder. The "module" link beside e1000's
    // device is not counted, so the result is 1 and not 2.
    EXPECT_EQ(column(classes, 2), (std::vector<std::string>{"1", "0"}));
    // The first class is selected and its chain shown.
    EXPECT_EQ(page.classLabel->stringValue(), QStringLiteral("e1000 : pci : IOService : IORegistryEntry : OSObject"));
    // A re-sort keeps the selected class.
    page.classCtl->tableView->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    EXPECT_EQ(column(classes, 0), (std::vector<std::string>{"e1000e", "e1000"}));
    // The selection follows the object and not the row number: e1000 has moved from row 0 to row 1
    // and is still the selected one.
    EXPECT_EQ(page.classCtl->arrayController->selectedObjects().at(0)["OSMetaClassName"].string(), "e1000");
    // Row 0 is now e1000e. The chain is read without a wait, so the label has to change within the
    // selection itself.
    page.classCtl->tableView->selectRow(0);
    EXPECT_EQ(page.classLabel->stringValue(), QStringLiteral("e1000e : pci : IOService : IORegistryEntry : OSObject"));

    // A module without classes empties the table and the chain; the title stays.
    selectModule("llc");
    EXPECT_EQ(classes->rowCount(), 0);
    EXPECT_EQ(page.classLabel->stringValue(), QString());
    EXPECT_EQ(page.classCtl->titleLbl->stringValue(), QStringLiteral("llc"));

    // The refresh button ends the press and reads the list again; the pane keeps the last module meanwhile.
    page.freshBtn->status = msDown;
    // The pressed state is set by hand, so that finding msIn afterwards shows that the click ended
    // the press.
    page.freshBtn->click();
    QTest::qWait(20);
    EXPECT_EQ(page.freshBtn->status, msIn);
    EXPECT_EQ(page.list->datas().size(), 5u);
    // The reload selects a row anew, so the title is compared with whatever is selected now
    // instead of "llc".
    EXPECT_EQ(page.classCtl->titleLbl->stringValue().toStdString(),
              page.list->arrayController->selectedObjects().at(0)["CFBundleIdentifier"].string());
}

// Needs the settings' roots to be the machine's own, since machineModules reads /proc and /sys
// directly; the fixture's destructor sees to that after the tests before it.
TEST(KextLive, TheListShowsEveryModuleOfThisMachine) {
    // Every loaded module (/proc/modules) and every module folder of /sys/module is one row.
    auto machineModules = [] {
        // A set, because a loaded module usually has both a line and a folder and must count once.
        std::set<std::string> names;
        std::ifstream modules("/proc/modules");
        for (std::string line; std::getline(modules, line);)
            names.insert(line.substr(0, line.find(' ')));
        // With the error code, a folder that cannot be opened yields no names instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/sys/module", ec))
            names.insert(e.path().filename().string());
        return names;
    };
    // The machine loads modules meanwhile (another program's first veth pair or firewall rule brings its
    // module): a list read while the modules changed is read again.
    std::set<std::string> before, shown, after;
    // The names are read before and after the list. Only when both readings agree and the list
    // matches them does the loop stop early; otherwise a new controller tries again, ten times at
    // most.
    for (int attempt = 0; attempt < 10; ++attempt) {
        before = machineModules();
        KextListController list;
        list.view();
        list.viewWillAppear();
        // The set outlives the attempt, so names from an earlier one would otherwise remain in it.
        shown.clear();
        for (const ns::Value& row : list.datas())
            shown.insert(row["CFBundleIdentifier"].string());
        after = machineModules();
        if (before == after && shown == after)
            break;
    }
    if (after.empty())
        GTEST_SKIP() << "no modules to read";
    // Two checks, so that a failure tells a machine whose modules kept changing from a list that
    // shows the wrong ones.
    EXPECT_EQ(before, after) << "the machine's modules never stood still";
    EXPECT_EQ(shown, after);
}
