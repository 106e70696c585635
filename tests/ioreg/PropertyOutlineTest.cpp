// The property outline and the entry header of the selected entry: the rows, kinds and texts of every kind
// of value, the order of keys, data as text or as bytes, row heights in whole row pitches, the header's rows
// for services and other entries, and how both follow the tree's selection.

#include <QAbstractItemModelTester>
#include <QHeaderView>

#include "ADWBaseView.h"
#include "IOPController.h"
#include "KEPLabel.h"
#include "IORPropertyController.h"
#include "IORegTestSupport.h"
#include "QXOutlineView.h"
#include "../uikit/ShownToolTip.h"

using namespace ioregtest;

namespace {

// The outline's rows as "key | type | value", indented two blanks per level, every row expanded.
std::string rows(IORPropertyController& c, const QModelIndex& parent = QModelIndex(), int depth = 0) {
    std::string out;
    QAbstractItemModel* m = c.treeController;
    for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        out += std::string(size_t(depth) * 2, ' ');
        for (int col = 0; col < 3; ++col)
            out += (col ? " | " : "") + m->index(r, col, parent).data().toString().toStdString();
        out += "\n" + rows(c, i, depth + 1);
    }
    return out;
}

ns::Value data(const std::string& bytes) {
    return ns::Value::data(bytes.data(), bytes.size());
}

struct Outline {
    IORPropertyController c;
    QAbstractItemModelTester tester{c.treeController, QAbstractItemModelTester::FailureReportingMode::Warning};
    Outline() {
        c.view()->resize(700, 400);
        c.view()->show();
    }
    PropertyNode* node(const std::vector<std::string>& path) {
        return IORPropertyController::TreeController::nodeOf(find(c.treeController, path));
    }
};

} // namespace

TEST(PropertyOutline, RowsKindsAndTextsSortedByKey) {
    Outline o;
    ns::Value::Array twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(ns::Value(i * 10));
    o.c.setContents(IORPropertyController::nodes(ns::Value::Dict{
        {"b", ns::Value("lower")},
        {"B", ns::Value(true)},
        {"a", ns::Value(int64_t(-3))},
        {"A", ns::Value(2.75)},
        {"big", ns::Value(uint64_t(18446744073709551615ull))},
        {"flag", ns::Value(false)},
        {"list", ns::Value(twelve)},
        {"none", ns::Value(ns::Value::Array{})},
        {"one", ns::Value(ns::Value::Dict{{"k", ns::Value("v")}})},
        {"pieces", data(std::string("a\0b", 3))},
        {"tail", data(std::string("ab\0", 3))},
        {"empty", data("")},
        {"raw", data(std::string("\xff\x00", 2))},
        {"when", ns::Value::date(86400.5)},
        {"null", ns::Value()},
    }));
    o.c.outlineView->expandAll();
    EXPECT_EQ(rows(o.c), "A | Number | 2\n"
                         "B | Boolean | true\n"
                         "a | Number | -3\n"
                         "b | String | lower\n"
                         "big | Number | 18446744073709551615\n"
                         "empty | Data | <\"\">\n"
                         "flag | Boolean | false\n"
                         "list | Array | 12 items\n"
                         "  0 | Number | 0\n"
                         "  1 | Number | 10\n"
                         "  10 | Number | 100\n"
                         "  11 | Number | 110\n"
                         "  2 | Number | 20\n"
                         "  3 | Number | 30\n"
                         "  4 | Number | 40\n"
                         "  5 | Number | 50\n"
                         "  6 | Number | 60\n"
                         "  7 | Number | 70\n"
                         "  8 | Number | 80\n"
                         "  9 | Number | 90\n"
                         "none | Array | 0 items\n"
                         "null | unknown | \n"
                         "one | Dictionary | 1 item\n"
                         "  k | String | v\n"
                         "pieces | Data | <\"a\",\"b\">\n"
                         "raw | Data | ff 00\n"
                         "tail | Data | <\"ab\",\"\">\n"
                         "when | Date | 1970-01-02 00:00:00 +0000\n");
    // An empty array shows no disclosure mark.
    EXPECT_FALSE(o.c.treeController->hasChildren(find(o.c.treeController, {"none"})));
    EXPECT_TRUE(o.node({"none"})->leaf);
}

TEST(PropertyOutline, CellsAndRowHeights) {
    Outline o;
    const std::string longText(600, 'w');
    o.c.setContents(IORPropertyController::nodes(ns::Value::Dict{
        {"short", ns::Value("one line")},
        {"long", ns::Value(longText)},
        {"raw", data(std::string(300, '\xff'))},
        {"count", ns::Value(int64_t(7))},
    }));
    // Bytes that are no text are painted by the data cell in the fixed-pitch font; keys on one line.
    PropertyCell* raw = o.c.makeCell(QStringLiteral("Value"), o.node({"raw"}));
    ASSERT_NE(dynamic_cast<PropertyDataCell*>(raw), nullptr);
    EXPECT_EQ(raw->identifier, QStringLiteral("Value5"));
    EXPECT_EQ(raw->leftInset, 10);
    EXPECT_TRUE(raw->font(QFont()).fixedPitch());
    PropertyCell* key = o.c.makeCell(QStringLiteral("Property"), o.node({"long"}));
    EXPECT_EQ(key->maximumNumberOfLines, 1);
    EXPECT_EQ(key->offset, 5);
    EXPECT_EQ(key->text, QStringLiteral("long"));
    PropertyCell* value = o.c.makeCell(QStringLiteral("Value"), o.node({"short"}));
    EXPECT_EQ(dynamic_cast<PropertyDataCell*>(value), nullptr);
    EXPECT_EQ(value->offset, 10);
    EXPECT_EQ(o.c.makeCell(QStringLiteral("Value"), nullptr), nullptr);

    // One-line texts keep the row height; long ones grow by whole row pitches, more at a narrower column.
    const double h0 = o.c.outlineView->rowHeight();
    EXPECT_EQ(o.c.heightOfRow(o.node({"short"})), h0);
    EXPECT_EQ(o.c.heightOfRow(o.node({"count"})), h0);
    const double wide = o.c.heightOfRow(o.node({"long"}));
    EXPECT_GT(wide, h0);
    EXPECT_EQ(std::fmod(wide, h0), 0);
    EXPECT_GT(o.c.heightOfRow(o.node({"raw"})), h0);
    // A narrower "Value" column (the last one takes the rest of the width) makes more lines.
    o.c.view()->resize(520, 400);
    QTest::qWait(20);
    EXPECT_GT(o.c.heightOfRow(o.node({"long"})), wide);
}

// Keys, values and node names come from devices and drivers: their tool tips show them as written.
TEST(PropertyOutline, ToolTipsShowKeysValuesAndNamesAsWritten) {
    Outline o;
    ns::Value::Dict properties;
    for (const QString& text : htmlLikeTexts())
        properties.emplace(text.toStdString(), ns::Value(text.toStdString()));
    o.c.setContents(IORPropertyController::nodes(properties));
    QAbstractItemModel* m = o.c.treeController;
    ASSERT_EQ(m->rowCount(), htmlLikeTexts().size());
    for (int r = 0; r < m->rowCount(); ++r) {
        for (int col : {0, 2}) {
            const QModelIndex i = m->index(r, col);
            SCOPED_TRACE(i.data().toString().toStdString());
            EXPECT_TRUE(htmlLikeTexts().contains(i.data().toString()));
            EXPECT_EQ(shownToolTip(i.data(Qt::ToolTipRole)), i.data().toString());
        }
    }

    IORegTreeController tree;
    for (const QString& text : htmlLikeTexts()) {
        SCOPED_TRACE(text.toStdString());
        IONode node;
        node.name = text.toStdString();
        EXPECT_EQ(tree.treeController->dataForNode(node, 0, Qt::DisplayRole).toString(), text);
        EXPECT_EQ(shownToolTip(tree.treeController->dataForNode(node, 0, Qt::ToolTipRole)), text);
    }
}

TEST(PropertyOutline, FollowsTheTreesSelection) {
    SysTree sys;
    IORegTreeController tree;
    Outline o;
    tree.view()->show();
    ASSERT_TRUE(firstSelectionMade(tree));
    auto select = [&](const std::vector<std::string>& path) {
        tree.outlineView->selectionModel()->setCurrentIndex(find(tree.treeController, path),
                                                            QItemSelectionModel::ClearAndSelect);
        drain(); // the selection is posted through the main queue
    };
    select({"Root", "pci0000:00", "0000:00:02.0"});
    EXPECT_EQ(rows(o.c), "DRIVER | String | virtio-pci\n"
                         "PCI_CLASS | String | 20000\n"
                         "PCI_ID | String | 1AF4:1000\n"
                         "vendor | String | 0x1af4\n");
    select({"Root", "virtual", "lo"});
    EXPECT_EQ(rows(o.c), "IFINDEX | String | 1\n"
                         "INTERFACE | String | lo\n");
    // No selection leaves the last entry's properties.
    tree.outlineView->selectionModel()->clear();
    drain();
    EXPECT_EQ(rows(o.c), "IFINDEX | String | 1\n"
                         "INTERFACE | String | lo\n");
    // The key column comes back at 250 points once pushed to its least width.
    o.c.outlineView->header()->resizeSection(0, 1);
    o.c.viewWillAppear();
    EXPECT_EQ(o.c.outlineView->header()->sectionSize(0), 250);
}

TEST(EntryHeader, ShowsTheSelectedEntryAndItsServiceState) {
    SysTree sys;
    IORegTreeController tree;
    IOPController header;
    tree.view()->show();
    header.view()->resize(500, 400);
    header.view()->show();
    // Until the first selection: no title, the labels with empty values, every row shown.
    EXPECT_EQ(header.titleLbl->stringValue(), QString());
    EXPECT_EQ(header.classLine->v1->stringValue(), QStringLiteral("class"));
    EXPECT_EQ(header.rCount->v1->stringValue(), QStringLiteral("Retain Count:"));
    EXPECT_TRUE(header.matchedLine->isVisible());
    ASSERT_TRUE(firstSelectionMade(tree));

    auto select = [&](const std::vector<std::string>& path) {
        tree.outlineView->selectionModel()->setCurrentIndex(find(tree.treeController, path),
                                                            QItemSelectionModel::ClearAndSelect);
        drain(); // the selection is posted through the main queue
    };
    struct Case {
        std::vector<std::string> path;
        const char* title;
        const char* classes;
        const char* bundle;
        const char* registered; // nullptr: the state rows are hidden
        const char* matched;
    };
    const Case cases[] = {
        {{"Root"}, "Root", "IORegistryEntry : OSObject", "", nullptr, nullptr},
        {{"Root", "pci0000:00", "0000:00:02.0"},
         "0000:00:02.0",
         "virtio-pci : pci : IOService : IORegistryEntry : OSObject",
         "virtio_pci",
         "YES",
         "YES"},
        {{"Root", "pci0000:00", "0000:00:1f.0"}, "0000:00:1f.0", "pci : IOService : IORegistryEntry : OSObject", "",
         "YES", "NO"},
        {{"Root", "system"}, "system", "IORegistryEntry : OSObject", "", nullptr, nullptr},
        {{"Root", "virtual", "lo"}, "lo", "net : IOService : IORegistryEntry : OSObject", "", "YES", "YES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        select(c.path);
        EXPECT_EQ(header.titleLbl->stringValue().toStdString(), c.title);
        EXPECT_EQ(header.classLine->v2->stringValue().toStdString(), c.classes);
        EXPECT_EQ(header.bundleLine->v2->stringValue().toStdString(), c.bundle);
        EXPECT_EQ(header.busyCount->v2->stringValue(), QStringLiteral("0"));
        EXPECT_GE(header.rCount->v2->stringValue().toInt(), 1);
        EXPECT_EQ(header.registeredLine->isVisible(), c.registered != nullptr);
        EXPECT_EQ(header.activeline->isVisible(), c.registered != nullptr);
        if (c.registered) {
            EXPECT_EQ(header.registeredLine->v2->stringValue().toStdString(), c.registered);
            EXPECT_EQ(header.matchedLine->v2->stringValue().toStdString(), c.matched);
            EXPECT_EQ(header.activeline->v2->stringValue(), QStringLiteral("YES"));
        }
    }
    // The counts come from the node's caches until the tree empties them.
    IONode* lo = IORegTreeController::TreeController::nodeOf(find(tree.treeController, {"Root", "virtual", "lo"}));
    lo->_kernelRetainCount = 42;
    select({"Root"});
    select({"Root", "virtual", "lo"});
    EXPECT_EQ(header.rCount->v2->stringValue(), QStringLiteral("42"));
}
