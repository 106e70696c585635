/*
 * Restores the red-black rules after a node is linked or unlinked, and walks the tree in key
 * order. Both kinds of change work from the bottom up with recolouring and rotate, which leaves
 * the parent links and the root pointer to replaceChild and setParent. Left and right mirror cases
 * share one body through a side flag. No key is compared here: the order is whatever the caller
 * built when it linked the nodes.
 */
#include "RbTree.h"

namespace {

constexpr uintptr_t kBlack = 1;

// A null child counts as black, so the callers can test missing children without a check of their
// own.
bool isRed(const rb_node* node) {
    return node && !(node->rb_parent_color & kBlack);
}
void setBlack(rb_node* node) {
    node->rb_parent_color |= kBlack;
}
void setRed(rb_node* node) {
    node->rb_parent_color &= ~kBlack;
}
uintptr_t colour(const rb_node* node) {
    return node->rb_parent_color & kBlack;
}
void setColour(rb_node* node, uintptr_t c) {
    node->rb_parent_color = (node->rb_parent_color & ~kBlack) | c;
}
void setParent(rb_node* node, rb_node* parent) {
    node->rb_parent_color = reinterpret_cast<uintptr_t>(parent) | colour(node);
}

// Puts v where u hangs (v may be null).
void replaceChild(rb_node* u, rb_node* v, rb_root* root) {
    // Reads u's links but leaves them as they are: rb_erase still takes the children of z from it
    // after this call.
    rb_node* parent = rb_parent(u);
    if (!parent)
        root->node = v;
    else if (parent->rb_left == u)
        parent->rb_left = v;
    else
        parent->rb_right = v;
    if (v)
        setParent(v, parent);
}

// A node's child on one side: false the left, true the right.
rb_node*& child(rb_node* node, bool right) {
    return right ? node->rb_right : node->rb_left;
}

// Turns x down to one side (false: to the left): its child on the other side takes its place.
void rotate(rb_node* x, bool side, rb_root* root) {
    rb_node* y = child(x, !side);
    child(x, !side) = child(y, side);
    if (child(y, side))
        setParent(child(y, side), x);
    // Must run before x is hung below y, because it finds the place to fill through x's old
    // parent.
    replaceChild(x, y, root);
    child(y, side) = x;
    setParent(x, y);
}

void eraseFixup(rb_node* x, rb_node* parent, rb_root* root) {
    // The paths through x are one black short. The loop moves that lack upwards until a red x can
    // absorb it by turning black, or until it reaches the root, where it affects all paths alike.
    while (x != root->node && !isRed(x)) {
        const bool side = x != parent->rb_left; // the side of x below its parent (x may be null)
        // w cannot be null: its side of parent has at least one black more than the side of x.
        rb_node* w = child(parent, !side);
        // After this rotation the new sibling is black and parent is red, so the cases below
        // apply.
        if (isRed(w)) {
            setBlack(w);
            setRed(parent);
            rotate(parent, side, root);
            w = child(parent, !side);
        }
        // Reddening w makes its side one short as well, so the lack now belongs to the whole
        // subtree of parent.
        if (!isRed(w->rb_left) && !isRed(w->rb_right)) {
            setRed(w);
            x = parent;
            parent = rb_parent(x);
        } else {
            // Only the near child of w is red: turn it outwards, since the last rotation needs a
            // red far child.
            if (!isRed(child(w, !side))) {
                setBlack(child(w, side));
                setRed(w);
                rotate(w, !side, root);
                w = child(parent, !side);
            }
            setColour(w, colour(parent));
            setBlack(parent);
            setBlack(child(w, !side));
            rotate(parent, side, root);
            // The lack is repaired; x at the root ends the loop.
            x = root->node;
            parent = nullptr;
        }
    }
    if (x)
        setBlack(x);
}

} // namespace

void rb_insert_color(rb_node* node, rb_root* root) {
    rb_node* parent;
    while ((parent = rb_parent(node)) && isRed(parent)) {
        rb_node* grand = rb_parent(parent); // a red parent is never the root
        const bool side = parent != grand->rb_left; // the side of the parent below its own
        rb_node* uncle = child(grand, !side);
        // Grand's black moves down to both children. Black counts stay equal, but grand may now
        // clash with its own parent, so the loop goes on from there.
        if (isRed(uncle)) {
            setBlack(parent);
            setBlack(uncle);
            setRed(grand);
            node = grand;
            continue;
        }
        // An inner grandchild is first turned to the outside, so that one rotation of grand
        // suffices. With 1, 2, 3 linked in turn, 3 is already outside: 2 turns black, 1 red, and 2
        // becomes the root.
        if (node == child(parent, !side)) {
            rotate(parent, side, root);
            node = parent;
            parent = rb_parent(node);
        }
        setBlack(parent);
        setRed(grand);
        rotate(grand, !side, root);
    }
    setBlack(root->node);
}

void rb_erase(rb_node* z, rb_root* root) {
    rb_node* x;
    rb_node* xParent;
    uintptr_t removedColour = colour(z);
    if (!z->rb_left) {
        x = z->rb_right;
        xParent = rb_parent(z);
        replaceChild(z, x, root);
    } else if (!z->rb_right) {
        x = z->rb_left;
        xParent = rb_parent(z);
        replaceChild(z, x, root);
    } else {
        rb_node* y = z->rb_right;
        while (y->rb_left)
            y = y->rb_left;
        removedColour = colour(y);
        x = y->rb_right;
        // x may be null, so its parent is tracked apart; here y itself will be that parent once it
        // has moved.
        if (rb_parent(y) == z) {
            xParent = y;
        } else {
            xParent = rb_parent(y);
            replaceChild(y, x, root);
            y->rb_right = z->rb_right;
            setParent(y->rb_right, y);
        }
        replaceChild(z, y, root);
        y->rb_left = z->rb_left;
        setParent(y->rb_left, y);
        // y takes over z's colour as well as its place, so a black can be missing only where y was
        // taken out.
        setColour(y, colour(z));
    }
    if (removedColour == kBlack)
        eraseFixup(x, xParent, root);
    z->rb_parent_color = 0;
    z->rb_left = z->rb_right = nullptr;
}

rb_node* rb_first(const rb_root* root) {
    rb_node* node = root->node;
    if (!node)
        return nullptr;
    while (node->rb_left)
        node = node->rb_left;
    return node;
}

// Without a right subtree, the successor is the first ancestor reached from its left side; after
// the last node that is null.
rb_node* rb_next(const rb_node* node) {
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node*>(node);
    }
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}
