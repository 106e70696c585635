/*
 * Links records through list_head nodes embedded in them, so an insert or unlink allocates nothing
 * and rewrites only neighbouring pointers. A head must go through list_init first, because an
 * empty list is a head pointing at itself.
 */
#pragma once
// Intrusive circular doubly linked list with a sentinel head.

#include <cstddef>

struct list_head {
    list_head* next;
    list_head* prev;
};

inline void list_init(list_head* head) {
    head->next = head->prev = head;
}
inline bool list_empty(const list_head* head) {
    return head->next == head;
}

inline void list_insert_between(list_head* entry, list_head* prev, list_head* next) {
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}
inline void list_add_front(list_head* entry, list_head* head) {
    list_insert_between(entry, head, head->next);
}
inline void list_add_tail(list_head* entry, list_head* head) {
    list_insert_between(entry, head->prev, head);
}
// The cleared links let a caller test next for null to see that the entry is detached.
inline void list_del(list_head* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = nullptr;
}

#define list_entry(ptr, type, member)                                                                        \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
