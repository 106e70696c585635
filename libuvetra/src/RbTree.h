#pragma once
// Intrusive red-black tree. The node is embedded in the record it links: a word holding the
// parent's address with the colour in its lowest bit (1 black, 0 red), then the right child, then
// the left child. The caller descends the tree itself, links a new node as a red leaf with
// rb_link_node and then calls rb_insert_color; it also keeps its own lock.

#include <cstdint>

struct rb_node {
    uintptr_t rb_parent_color;
    rb_node* rb_right;
    rb_node* rb_left;
};

struct rb_root {
    rb_node* node = nullptr;
};

static_assert(sizeof(rb_node) == 24);

inline rb_node* rb_parent(const rb_node* node) {
    return reinterpret_cast<rb_node*>(node->rb_parent_color & ~uintptr_t(3));
}

// Links node as a red leaf below parent (null for the root) at *link.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
    node->rb_parent_color = reinterpret_cast<uintptr_t>(parent);
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);
rb_node* rb_first(const rb_root* root);
rb_node* rb_next(const rb_node* node);

// Node colours, for checks.
inline bool rb_is_black(const rb_node* node) {
    return !node || (node->rb_parent_color & 1);
}
