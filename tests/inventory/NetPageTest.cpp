// The network tab against a service end that the test answers: rows, the first-appearance fetch, the
// local-connections filter, the order of every column, selection across refreshes, and the cells.

#include "FakeService.h"
#include "InventoryTest.h"

#include "NetArrayController.h"
#include "ServiceProxy.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "QXTableView.h"
#include "VNTNet.h"
#include "VNTNetController.h"

#include <QAbstractItemModelTester>
#include <QAbstractButton>
#include <QHeaderView>
#include <QItemSelectionModel>

#include <gtest/gtest.h>

#include <memory>

namespace {

using inventory::settle;
using inventory::waitFor;

// Builds one connection the way the service's answer carries it: pid as an integer, the other
// fields as strings. The first four arguments are the ones by which two connections are compared,
// so they have no defaults. The path is made from the name, so passing "sshd" gives
// "/usr/bin/sshd" and a changed name changes both.
ns::Value row(int64_t pid, const std::string& local, const std::string& remote, const std::string& fd,
              const std::string& name = "p", const std::string& protocol = "TCP",
              const std::string& stat = "ESTABLISHED") {
    return ns::Value(ns::Value::Dict{{"pid", ns::Value(pid)},
                                     {"showName", ns::Value(name)},
                                     {"uname", ns::Value("root")},
                                     {"path", ns::Value("/usr/bin/" + name)},
                                     {"fd", ns::Value(fd)},
                                     {"protocol", ns::Value(protocol)},
                                     {"local", ns::Value(local)},
                                     {"remote", ns::Value(remote)},
                                     {"stat", ns::Value(stat)}});
}

// Reads the cells through the model, top to bottom, so the result is in the order the rows have
// there after filtering and sorting. Most tests read column 1, the pid, to tell which rows are
// present and where.
std::vector<QString> column(const VNTNetController& page, int col) {
    std::vector<QString> out;
    auto* model = page.arrayController;
    for (int r = 0; r < model->rowCount(); ++r)
        out.push_back(model->data(model->index(r, col)).toString());
    return out;
}

// Each test drives a page whose requests end up in the fake service's netLists. Nothing is
// answered until the test calls answer(), so a test can look at the page between request and
// reply.
class NetPage : public ::testing::Test {
  protected:
    void SetUp() override {
        service = std::make_shared<FakeService>();
        // The lambda reads connected at each call, so a test can drop the connection halfway by
        // clearing the flag. It holds this, which is why TearDown has to replace the source.
        ServiceProxy::setSource([this]() -> std::shared_ptr<QXKXpcPS> { return connected ? service : nullptr; });
        page.reset(Storyboard::storyboardWithName(QStringLiteral("Main"))
                       ->instantiate<VNTNetController>(QStringLiteral("NetController")));
        ASSERT_TRUE(page);
        page->view()->resize(1200, 500);
        // Attached before the page is shown, so the first fill of the model is checked too. In
        // Fatal mode a broken model rule, such as a wrong row count around an insertion, aborts
        // the run at the point where it happens.
        tester = std::make_unique<QAbstractItemModelTester>(page->arrayController,
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override {
        // The tester watches the page's model, so it goes before the page. The source goes last
        // but still within the fixture's life, because its lambda points into the fixture.
        tester.reset();
        page.reset();
        ServiceProxy::setSource({});
    }
    // Answers the oldest open list request.
    void answer(ns::Value::Array rows) {
        ASSERT_FALSE(service->netLists.empty());
        // The callback is copied out and its entry erased before the call. The list therefore
        // holds open requests only, and a request made while the callback runs can append to it
        // without harm.
        auto cb = service->netLists.front();
        service->netLists.erase(service->netLists.begin());
        cb(std::move(rows));
        settle();
    }
    std::shared_ptr<FakeService> service;
    bool connected = true;
    std::unique_ptr<VNTNetController> page;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST(VNTNetRow, FieldsTakeOnlyValuesOfTheirType) {
    VNTNet full(row(42, "[::1]:80", "127.0.0.1:631", "000000000000000a", "sshd").dict());
    EXPECT_EQ(full.pid, 42);
    EXPECT_EQ(full.showName, QStringLiteral("sshd"));
    EXPECT_EQ(full.NetProtocol, QStringLiteral("TCP"));
    EXPECT_EQ(full.remote, QStringLiteral("127.0.0.1:631"));
    EXPECT_EQ(full.textForKey(QStringLiteral("pid")), QStringLiteral("42"));

    // Two fields with the wrong type and one empty string. The typed members fall back to 0 and to
    // an empty string, while textForKey still turns the integer 5 under "local" into "5", so it
    // does not read the typed member.
    VNTNet odd(ns::Value::Dict{{"pid", ns::Value("7")},
                               {"local", ns::Value(int64_t(5))},
                               {"stat", ns::Value(std::string())}});
    EXPECT_EQ(odd.pid, 0);
    EXPECT_EQ(odd.local, QString());
    EXPECT_EQ(odd.textForKey(QStringLiteral("local")), QStringLiteral("5"));
    EXPECT_EQ(odd.textForKey(QStringLiteral("remote")), QString());
    // 2^40 is 1099511627776, more than 32 bits can hold, and the pid reads as 0.
    EXPECT_EQ(VNTNet(ns::Value::Dict{{"pid", ns::Value(int64_t(1) << 40)}}).pid, 0);

    // One connection: pid, local, remote and fd; the other fields do not count.
    VNTNet sameOtherName(row(42, "[::1]:80", "127.0.0.1:631", "000000000000000a", "other", "UDP", "").dict());
    EXPECT_TRUE(full.isEqual(sameOtherName));
    // The name falls back to "p" here as well, but the check above shows that names do not count.
    // The last digit of fd, b against a, makes the difference.
    EXPECT_FALSE(full.isEqual(VNTNet(row(42, "[::1]:80", "127.0.0.1:631", "000000000000000b").dict())));
}

TEST_F(NetPage, FirstAppearanceFetchesOnceWhileRowsAreShown) {
    page->view()->show();
    ASSERT_EQ(service->netLists.size(), 1u);
    answer({});
    // An empty list: the next appearance asks again.
    page->view()->hide();
    page->view()->show();
    // answer() removed the first request, so this one entry is a new request. The fetch depends on
    // the list being empty, not on the page having been shown before.
    ASSERT_EQ(service->netLists.size(), 1u);
    answer({row(1, "0.0.0.0:22", "0.0.0.0:0", "0000000000000003")});
    EXPECT_EQ(page->arrayController->rowCount(), 1);
    page->view()->hide();
    page->view()->show();
    EXPECT_TRUE(service->netLists.empty());

    // The refresh button asks every time and ends its pressed look.
    page->freshBtn->status = msDown;
    page->freshBtn->click();
    // The status was set to msDown by hand just before, so msIn can only come from handling the
    // click.
    EXPECT_EQ(page->freshBtn->status, msIn);
    EXPECT_EQ(service->netLists.size(), 1u);

    // Without a connection nothing is asked and the rows stay.
    connected = false;
    page->freshBtn->click();
    // This is still the request left open by the earlier click; a second one would make the count
    // 2.
    EXPECT_EQ(service->netLists.size(), 1u);
    EXPECT_EQ(page->arrayController->rowCount(), 1);
}

TEST_F(NetPage, NameColumnIsWidenedOnlyWhenNarrowerThan100) {
    // The pairs sit on both sides of the limit: 60 and 99 become 315, while 100 and 400 stay as
    // they are.
    for (auto [before, after] : {std::pair{60, 315}, std::pair{99, 315}, std::pair{100, 100}, std::pair{400, 400}}) {
        page->tableView->setColumnWidth(0, before);
        // Called directly, without showing the page or answering a list, so the width is set by
        // this call and does not wait for rows.
        page->loadIfEmpty();
        EXPECT_EQ(page->tableView->columnWidth(0), after) << before;
    }
}

TEST_F(NetPage, LocalFilterHidesIPv4LoopbackRemotesWhenTheNewListArrives) {
    const ns::Value::Array rows = {
        row(10, "10.0.0.1:5000", "127.0.0.1:631", "0000000000000001"),
        row(11, "10.0.0.1:5001", "127.0.0.10:80", "0000000000000002"),
        row(12, "[::1]:5002", "[::1]:631", "0000000000000003"),
        row(13, "127.0.0.1:5000", "10.0.0.2:80", "0000000000000004"),
    };
    page->view()->show();
    answer(rows);
    EXPECT_EQ(page->arrayController->rowCount(), 4);

    page->filterBtn->click();
    EXPECT_TRUE(page->filterLocal);
    // The click flips the flag and also asks for a new list; the filter takes effect on the rows
    // of that answer.
    ASSERT_EQ(service->netLists.size(), 1u);
    answer(rows);
    EXPECT_EQ(column(*page, 1), (std::vector<QString>{QStringLiteral("12"), QStringLiteral("13")}));

    page->filterBtn->click();
    EXPECT_FALSE(page->filterLocal);
    // answer() fails when no request is open, so this also checks that switching the filter off
    // fetches again.
    answer(rows);
    EXPECT_EQ(page->arrayController->rowCount(), 4);
}

TEST_F(NetPage, EveryColumnSortsByItsField) {
    page->view()->show();
    // The two rows differ in every column tested, so each case has exactly one right order. They
    // arrive with pid 10 first.
    answer({row(10, "9.9.9.9:1", "0.0.0.0:0", "0000000000000010", "b", "UDP", ""),
            row(9, "10.0.0.1:80", "0.0.0.0:0", "0000000000000009", "a")});
    QHeaderView* header = page->tableView->horizontalHeader();
    struct Case {
        int column;
        Qt::SortOrder order;
        std::vector<QString> pids;
    };
    const std::vector<Case> cases = {
        {1, Qt::AscendingOrder, {QStringLiteral("9"), QStringLiteral("10")}},   // numeric, not textual
        {1, Qt::DescendingOrder, {QStringLiteral("10"), QStringLiteral("9")}},
        {4, Qt::AscendingOrder, {QStringLiteral("9"), QStringLiteral("10")}},   // zero-padded descriptors
        {6, Qt::AscendingOrder, {QStringLiteral("9"), QStringLiteral("10")}},   // "10.0.0.1:80" < "9.9.9.9:1"
        {0, Qt::DescendingOrder, {QStringLiteral("10"), QStringLiteral("9")}},  // by showName
        {5, Qt::AscendingOrder, {QStringLiteral("9"), QStringLiteral("10")}},   // "TCP" < "UDP"
    };
    for (const Case& c : cases) {
        // Sorting is started by the header's change of indicator. Qt ignores a call that repeats
        // the current column and order, so neighbouring cases must differ in one of them.
        header->setSortIndicator(c.column, c.order);
        EXPECT_EQ(column(*page, 1), c.pids) << c.column;
    }
    // A UDP socket without a state name shows an empty state cell; the pid cell the number as text.
    header->setSortIndicator(1, Qt::DescendingOrder);
    // Descending pids put 10 before 9, so index 0 in these checks is the UDP row named "b".
    EXPECT_EQ(column(*page, 5)[0], QStringLiteral("UDP"));
    EXPECT_EQ(column(*page, 8)[0], QString());
    // The name column shows the program's name.
    EXPECT_EQ(column(*page, 0)[0], QStringLiteral("b"));
}

TEST_F(NetPage, SelectionFollowsTheSameConnectionAcrossRefreshes) {
    page->view()->show();
    answer({row(1, "a:1", "b:1", "0000000000000001"), row(2, "a:2", "b:2", "0000000000000002"),
            row(3, "a:3", "b:3", "0000000000000003")});
    // Rows present: never without a selection.
    EXPECT_EQ(page->tableView->selectionModel()->selectedRows().size(), 1);
    page->tableView->selectRow(2);
    page->tableView->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
    // The same connection, moved by a new row before it and a changed name.
    page->freshBtn->click();
    // Sorted by descending pid the rows become 4, 3, 1. The connection with pid 3 was at row 0
    // before the refresh and is now at row 1, so a selection kept by row number would land on pid
    // 4.
    answer({row(4, "a:4", "b:4", "0000000000000004"), row(3, "a:3", "b:3", "0000000000000003", "renamed"),
            row(1, "a:1", "b:1", "0000000000000001")});
    // Asked for after the refresh, because model indexes taken earlier need not be valid once the
    // rows have changed.
    auto selected = page->tableView->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(page->arrayController->objectAt(selected[0].row())->pid, 3);
    EXPECT_EQ(selected[0].row(), 1);

    // The selected connection is gone: a row is still selected.
    page->freshBtn->click();
    answer({row(5, "a:5", "b:5", "0000000000000005")});
    EXPECT_EQ(page->tableView->selectionModel()->selectedRows().size(), 1);
    page->tableView->clearSelection();
    // Checked with no settle() in between, so the selection is put back before clearSelection()
    // returns.
    EXPECT_EQ(page->tableView->selectionModel()->selectedRows().size(), 1);
}

} // namespace
