// The intrusive red-black tree against std::map under random inserts and erases.

#include "RbTree.h"
#include "ListHead.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace {

// Random inserts and erases are applied both to an intrusive red-black tree and to a std::map, and
// the two are compared along the way. The tree links sit inside each Item, so searching and
// comparing keys is done here, while the library only relinks and recolours. The map owns the
// items, so a node has to leave the tree before its map entry is erased.
struct Item {
    int key;
    rb_node node;
};

Item* itemOf(rb_node* n) {
    return list_entry(n, Item, node);
}

bool insert(rb_root* root, Item* item) {
    // This points at the slot that will hold the new node, so the root and child slots are handled
    // alike. A duplicate key returns before anything is changed.
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        int k = itemOf(parent)->key;
        if (item->key < k)
            link = &parent->rb_left;
        else if (item->key > k)
            link = &parent->rb_right;
        else
            return false;
    }
    // The node must hang in its place before the colours are repaired.
    rb_link_node(&item->node, parent, link);
    rb_insert_color(&item->node, root);
    return true;
}

Item* find(rb_root* root, int key) {
    rb_node* n = root->node;
    while (n) {
        int k = itemOf(n)->key;
        if (key == k)
            return itemOf(n);
        n = key < k ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// Checks parent links, order, red nodes without red children and equal black heights; returns the
// black height.
int check(const rb_node* n, const rb_node* parent, const int* lo, const int* hi) {
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    int key = list_entry(const_cast<rb_node*>(n), Item, node)->key;
    // A null bound means no limit on that side. Going left passes this key on as the upper bound,
    // going right as the lower one.
    if (lo) {
        EXPECT_GT(key, *lo);
    }
    if (hi) {
        EXPECT_LT(key, *hi);
    }
    if (!rb_is_black(n)) {
        EXPECT_TRUE(rb_is_black(n->rb_left));
        EXPECT_TRUE(rb_is_black(n->rb_right));
    }
    int left = check(n->rb_left, n, lo, &key);
    int right = check(n->rb_right, n, &key, hi);
    EXPECT_EQ(left, right);
    return left + (rb_is_black(n) ? 1 : 0);
}

TEST(RbTree, MatchesStdMapUnderRandomInsertAndErase) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(7);
    rb_root root;
    std::map<int, std::unique_ptr<Item>> reference;
    for (int step = 0; step < 60000; ++step) {
        int key = static_cast<int>(rng() % 2000);
        // About two of three steps insert. With only 2000 possible keys, duplicates and missing
        // keys both turn up.
        if (rng() % 3) {
            auto item = std::make_unique<Item>();
            item->key = key;
            bool added = insert(&root, item.get());
            EXPECT_EQ(added, reference.count(key) == 0);
            if (added)
                reference[key] = std::move(item);
        } else {
            Item* item = find(&root, key);
            ASSERT_EQ(item != nullptr, reference.count(key) == 1);
            if (item) {
                rb_erase(&item->node, &root);
                reference.erase(key);
            }
        }
        // Walking the whole tree is costly, so it happens every 997 steps and after the last one.
        if (step % 997 == 0 || step == 59999) {
            EXPECT_TRUE(rb_is_black(root.node));
            check(root.node, nullptr, nullptr, nullptr);
            auto it = reference.begin();
            for (rb_node* n = rb_first(&root); n; n = rb_next(n), ++it) {
                ASSERT_NE(it, reference.end());
                ASSERT_EQ(itemOf(n)->key, it->first);
            }
            ASSERT_EQ(it, reference.end());
        }
    }
    while (rb_node* n = rb_first(&root))
        rb_erase(n, &root);
    EXPECT_EQ(root.node, nullptr);
    EXPECT_EQ(rb_first(&root), nullptr);
}

} // namespace
