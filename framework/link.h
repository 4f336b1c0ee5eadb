// Intrusive doubly linked lists: a list head is a LINK whose next and prev point
// to itself when the list is empty; records embed a LINK and are found from it
// with the record's own conversion macro.
#pragma once

#include <cstddef>

struct LINK {
    LINK* next; // next node, or the head when last
    LINK* prev; // previous node, or the head when first
};

inline void list_init(LINK* head) { head->next = head->prev = head; }
inline bool list_is_empty(const LINK* head) { return head->next == head; }

inline void list_add_first(LINK* item, LINK* head) {
    item->next = head->next;
    item->prev = head;
    head->next->prev = item;
    head->next = item;
}

inline void list_add_last(LINK* item, LINK* head) {
    item->next = head;
    item->prev = head->prev;
    head->prev->next = item;
    head->prev = item;
}

inline void list_remove(LINK* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = item;
}

// Moves every node of src to the tail of dst; src becomes empty.
inline void list_concat(LINK* dst, LINK* src) {
    if (list_is_empty(src))
        return;
    src->next->prev = dst->prev;
    src->prev->next = dst;
    dst->prev->next = src->next;
    dst->prev = src->prev;
    list_init(src);
}

// The record that embeds `link` as member `field`.
#define VYR_CONTAINER_OF(link, type, field)                                                                            \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(link) - offsetof(type, field)))
