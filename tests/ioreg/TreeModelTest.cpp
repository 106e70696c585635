// The outlines' tree model: changes of a shown node's children become row insertions and removals (so rows
// elsewhere keep their indexes, expansion and selection), other changes replace the node's rows, nodes not
// shown change silently, and a sort comparator arranges every level.

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "NSTreeController.h"

namespace {

struct Node {
    std::string name;
    std::vector<std::shared_ptr<Node>> children;
    bool leaf = false;
};
using Ptr = std::shared_ptr<Node>;

Ptr node(const std::string& name, std::vector<Ptr> children = {}) {
    auto n = std::make_shared<Node>();
    n->name = name;
    n->children = std::move(children);
    return n;
}

using Model = NSTreeController<Node>;

std::string rows(const Model& m, const QModelIndex& parent = QModelIndex()) {
    std::string out;
    for (int r = 0; r < m.rowCount(parent); ++r) {
        const QModelIndex i = m.index(r, 0, parent);
        out += (out.empty() ? "" : " ") + Model::nodeOf(i)->name;
        if (m.rowCount(i))
            out += "(" + rows(m, i) + ")";
    }
    return out;
}

} // namespace

TEST(TreeModel, ChildrenChangesBecomeRowChanges) {
    Model m;
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Ptr a = node("a"), b = node("b", {node("b0")}), c = node("c"), d = node("d");
    Ptr root = node("root", {a, b, c, d});
    m.setContents({root});
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted), removed(&m, &QAbstractItemModel::rowsRemoved),
        reset(&m, &QAbstractItemModel::modelReset);
    const QPersistentModelIndex keptC(m.indexOf(c.get()));

    struct Step {
        std::vector<Ptr> children;
        const char* rows;
        int insertions, removals;
    };
    Ptr e = node("e", {node("e0")});
    const std::vector<Step> steps = {
        {{a, b, c, d, e}, "root(a b(b0) c d e(e0))", 1, 0},   // appended, with its subtree
        {{a, c, e}, "root(a c e(e0))", 0, 2},                 // b and d taken out: two runs
        {{a, c, e}, "root(a c e(e0))", 0, 0},                 // nothing changed
        {{e, a}, "root(e(e0) a)", 1, 1},                      // another order: the rows are replaced
        {{}, "root", 0, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rows);
        inserted.clear();
        removed.clear();
        m.setChildren(root.get(), s.children);
        EXPECT_EQ(rows(m), s.rows);
        EXPECT_EQ(int(inserted.size()), s.insertions);
        EXPECT_EQ(int(removed.size()), s.removals);
        if (std::string(s.rows) == "root(a c e(e0))") {
            EXPECT_EQ(keptC.row(), 1); // c moved up with the rows before it gone
        }
    }
    EXPECT_EQ(reset.size(), 0);
    // A node taken out changes without telling the view; it is no row any more.
    m.setChildren(b.get(), {node("b1")});
    EXPECT_EQ(b->children.size(), 1u);
    EXPECT_FALSE(m.isShown(b.get()));
    EXPECT_EQ(reset.size(), 0);
}

TEST(TreeModel, SortedLevelsAndSelection) {
    Model m;
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    m.sortDescriptor = [](const Node& x, const Node& y) { return x.name < y.name; };
    m.setContents({node("b", {node("z"), node("y")}), node("a")});
    EXPECT_EQ(rows(m), "a b(y z)");
    QItemSelectionModel selection(&m);
    m.setSelectionModel(&selection);
    EXPECT_TRUE(m.selectedObjects().empty());
    ASSERT_TRUE(m.setSelectionIndexPath({1, 0}));
    ASSERT_EQ(m.selectedObjects().size(), 1u);
    EXPECT_EQ(m.selectedObjects().front()->name, "y");
    EXPECT_FALSE(m.setSelectionIndexPath({2}));
}
