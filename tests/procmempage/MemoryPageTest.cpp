// The memory page: rows of a walk and their sort, the search patterns, the content search on a live fixture
// process (its reads off the main thread, each region read once), the context menu and its protection gate,
// the dump and strings files, and pictures of the page in light and dark.

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sys/uio.h>
#include <unistd.h>

#include "MemoryPageFixture.h"
#include "Workspace.h"
#include "foundation/Paths.h"

using namespace memorypagetest;

TEST(MemoryPage, RowsOfTheWalkAndTheirSort) {
    PageFixture f;
    std::vector<uint64_t> asked;
    QXKProcInfoMemoryController::regionSource() = [&asked](int32_t, uint64_t address,
                                                           ulumex_mmblock_info* m) {
        asked.push_back(address);
        const ulumex_mmblock_info regions[] = {region(0x1000, 4096, 5, "/usr/bin/x"),
                                               region(0x7f0000000000, 512, 3), region(0x9000, 0, 1)};
        if (asked.size() > 3)
            return -1;
        *m = regions[asked.size() - 1];
        return 0;
    };
    f.page.setProc(processOf(42));
    ASSERT_TRUE(f.waitLoad(1));
    // The walk stops at the region of size 0, after three calls; the second asks where the first ended.
    EXPECT_EQ(asked, (std::vector<uint64_t>{0, 0x1000 + 4096, 0x7f0000000000 + 512}));
    ASSERT_EQ(f.shownRows(), 2);
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"0000000000001000", "00007f0000000000"}));
    EXPECT_EQ(f.column("size"), (std::vector<std::string>{"4.00k", "512byte"}));
    EXPECT_EQ(f.column("prot"),
              (std::vector<std::string>{"VM_PROT_READ|VM_PROT_EXECUTE|VM_PROT_DEFAULT|VM_PROT_EXECUTE_ONLY",
                                        "VM_PROT_READ|VM_PROT_WRITE|VM_PROT_DEFAULT"}));
    EXPECT_EQ(f.column("path"), (std::vector<std::string>{"/usr/bin/x", ""}));
    EXPECT_EQ(f.page.tableView->model()->data(f.page.tableView->model()->index(0, 0)).toString(),
              QStringLiteral("0000000000001000"));

    // Size sorts by the byte count; address by its text, which orders as the addresses do.
    const int sizeColumn = 1, addressColumn = 0;
    f.page.headerClicked(sizeColumn);
    EXPECT_EQ(f.column("size"), (std::vector<std::string>{"512byte", "4.00k"}));
    f.page.headerClicked(addressColumn);
    f.page.headerClicked(addressColumn);
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"00007f0000000000", "0000000000001000"}));

    // The same process again walks nothing; no process empties the table.
    f.page.setProc(processOf(42));
    QTest::qWait(50);
    EXPECT_EQ(asked.size(), 3u);
    f.page.setProc(nullptr);
    ASSERT_TRUE(f.waitLoad(2));
    EXPECT_EQ(f.shownRows(), 0);
}

TEST(MemoryPage, SearchPatterns) {
    const QString binary = QString::fromUtf8(QXKProcInfoMemoryController::kBinaryType);
    const QString text = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);
    struct Case {
        QString type, word;
        std::optional<std::string> bytes;
    } cases[] = {
        {text, "abc", std::string("abc")},
        {text, "内存", std::string("\xE5\x86\x85\xE5\xAD\x98")},
        {text, "a b", std::string("a b")},
        {QString(), "ab", std::string("ab")}, // no selection: searched as text
        {binary, "41 42 0a", std::string("AB\n")},
        {binary, "0x4142", std::string("AB")},
        {binary, "4", std::nullopt},  // half a byte
        {binary, "4g", std::nullopt}, // no hexadecimal digit
        {binary, "  ", std::nullopt},
        {text, "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = QXKProcInfoMemoryController::searchPattern(c.type, c.word);
        std::optional<std::string> asText;
        if (got)
            asText = std::string(got->begin(), got->end());
        EXPECT_EQ(asText, c.bytes) << c.type.toStdString() << " " << c.word.toStdString();
    }
}

TEST(MemoryPage, ContentSearchOnAFixtureProcess) {
    FixtureChild child;
    if (!child.readable())
        GTEST_SKIP() << "reading another process's memory is not permitted here";
    PageFixture f;
    f.page.setProc(processOf(child.pid));
    ASSERT_TRUE(f.waitLoad(1));
    ASSERT_GT(f.shownRows(), 3);
    const std::vector<std::string> text{child.textHex()};
    const QString binary = QString::fromUtf8(QXKProcInfoMemoryController::kBinaryType);
    const QString string = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);

    // The reads run off the main thread: the search returns before any region was read.
    f.page.popUpBtn->setCurrentText(string);
    const uint64_t passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("BLACK-JADE-1024"));
    EXPECT_EQ(f.page.contentPassesDone(), passes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.contentPassesDone() > passes; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.passesShown() == f.page.passesStarted(); }, 20000));
    EXPECT_EQ(f.column("address"), text);

    // The kept bytes serve the next searches: no region is read again.
    MemBlockPtr block = QXKProcInfoMemoryController::blockOf(*f.page.tableDatas->front());
    const MemBlock::Data kept = block->data();
    ASSERT_TRUE(kept);
    f.search(binary, QStringLiteral("42 4C 41 43 4B 2D 4A 41 44 45"));
    EXPECT_EQ(f.column("address"), text);
    f.search(string, QStringLiteral("内存"));
    EXPECT_TRUE(f.column("address").empty()); // the text holds 内存 as UTF-16 and GB2312, not as UTF-8
    f.search(string, QString::fromUtf8("H\0I\0D\0D\0E\0N", 11));
    EXPECT_EQ(f.column("address"), text);
    EXPECT_EQ(block->data(), kept);
    f.search(string, QStringLiteral("no such text in the fixture"));
    EXPECT_EQ(f.shownRows(), 0);

    // Clearing the search shows every region again, in the current sort.
    const size_t all = f.page.originDatas->size();
    f.page.headerClicked(1);
    f.search(string, QString());
    EXPECT_EQ(size_t(f.shownRows()), all);
    std::vector<uint32_t> sizes;
    for (const auto& row : *f.page.tableDatas)
        sizes.push_back(std::any_cast<uint32_t>(row->at("size_order")));
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));

    for (bool dark : {false, true}) {
        setAppearance(dark);
        f.search(string, QStringLiteral("BLACK-JADE"));
        save(f.page.view(), dark ? "memory-search-dark" : "memory-search-light");
        f.search(string, QString());
        save(f.page.view(), dark ? "memory-dark" : "memory-light");
    }
    setAppearance(false);
}

TEST(MemoryPage, MenuGateAndFiles) {
    FixtureChild child;
    if (!child.readable())
        GTEST_SKIP() << "reading another process's memory is not permitted here";
    PageFixture f;
    f.page.setProc(processOf(child.pid));
    ASSERT_TRUE(f.waitLoad(1));
    int textRow = -1;
    for (int i = 0; i < f.shownRows(); ++i)
        if (f.column("address")[size_t(i)] == child.textHex())
            textRow = i;
    ASSERT_GE(textRow, 0);
    MemBlockPtr block = QXKProcInfoMemoryController::blockOf(*(*f.page.tableDatas)[size_t(textRow)]);

    // Outside the rows the menu is empty; on a region it offers the dump, then the strings.
    QMenu menu;
    f.page.menuNeedsUpdate(&menu, f.shownRows(), 0);
    EXPECT_TRUE(menu.isEmpty());
    f.page.menuNeedsUpdate(&menu, textRow, 9);
    EXPECT_TRUE(menu.isEmpty());
    f.page.menuNeedsUpdate(&menu, textRow, 0);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("内存转存"));
    EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("提取字符串"));

    // With protection on, both show the alert and read nothing.
    QXKProcInfoMemoryController::protectionOff() = [] { return false; };
    menu.actions()[0]->trigger();
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.alerts.size() == 2; }, 30000));
    EXPECT_EQ(f.alerts[0], QStringLiteral("使用此功能需关闭系统完整性保护(SIP)"));
    EXPECT_EQ(f.alerts[1], f.alerts[0]);
    EXPECT_FALSE(block->data());
    f.alerts.clear();

    // With protection off: the dump replaces a larger file with exactly the region's bytes.
    QXKProcInfoMemoryController::protectionOff() = [] { return true; };
    const std::string folder = ns::temporaryDirectory();
    ASSERT_FALSE(folder.empty());
    const std::string dumpPath = folder + "/region.bin";
    std::ofstream(dumpPath) << std::string(3 * child.textSize, 'z');
    QXKProcInfoMemoryController::savePanel() = [&](QWidget*, std::function<void(QString)> done) {
        done(QString::fromStdString(dumpPath));
    };
    f.page.menuNeedsUpdate(&menu, textRow, 0);
    uint64_t actions = f.page.actionsDone();
    menu.actions()[0]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() > actions; }, 10000));
    std::string reference(child.textSize, '\0');
    iovec local{reference.data(), reference.size()},
        remote{reinterpret_cast<void*>(child.text), reference.size()};
    ASSERT_EQ(::process_vm_readv(child.pid, &local, 1, &remote, 1, 0), ssize_t(reference.size()));
    EXPECT_EQ(readAll(dumpPath), reference);
    ASSERT_TRUE(block->data()); // read once and kept

    // The strings file lies in the private temporary folder, named by the address, and opens once written.
    std::vector<QUrl> opened;
    Workspace::setOpener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    actions = f.page.actionsDone();
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() > actions; }, 10000));
    Workspace::setOpener({});
    const std::string stringsPath =
        folder + (folder.back() == '/' ? "" : "/") + std::to_string(child.text) + ".txt";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), stringsPath);
    const std::string lines = readAll(stringsPath);
    EXPECT_EQ(lines.rfind("[ASCII] 0X0000000000000010: BLACK-JADE-1024\n", 0), 0u) << lines;
    EXPECT_NE(lines.find("[UNICODE] 0X0000000000000100: 内存字符串\n"), std::string::npos) << lines;
    EXPECT_TRUE(f.alerts.empty());

    // With no program to open text files the user is told so, and where the strings are.
    Workspace::setOpener([](const QUrl&) { return false; });
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.alerts.empty(); }, 10000));
    Workspace::setOpener({});
    EXPECT_EQ(f.alerts, std::vector<QString>{QStringLiteral("无法打开字符串文件")});
    EXPECT_TRUE(f.details.back().contains(QString::fromStdString(stringsPath)))
        << f.details.back().toStdString();
    f.alerts.clear();

    // A region that cannot be read: the alert, and no file.
    auto unreadable = std::make_shared<MemBlock>(region(0x1000, 4096, 0), child.pid);
    QXKProcInfoMemoryController::savePanel() = [&](QWidget*, std::function<void(QString)>) {
        ADD_FAILURE() << "the save panel opened for an unreadable region";
    };
    actions = f.page.actionsDone();
    f.page.dumpRegion(unreadable);
    f.page.extractStrings(unreadable);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() >= actions + 2; }, 10000));
    EXPECT_EQ(f.alerts,
              (std::vector<QString>{QStringLiteral("内存读取失败"), QStringLiteral("内存读取失败")}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(folder + "/4096.txt")));
    ::unlink(dumpPath.c_str());
    ::unlink(stringsPath.c_str());
}
