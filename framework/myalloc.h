// Heap memory that never fails (exhaustion ends the process) and temporary
// memory from a per-event pool that is recycled by a collection event.
#pragma once

#include <cstddef>
#include <memory>

#include "framework/link.h"

// Heap blocks: the receiver frees them with loc_free. A size of 0 is taken as 1.
// They never return null: when the heap is exhausted the system's message is
// printed after "malloc" (or "realloc") and the process exits with status 1.
// Any thread; each call is traced under the alloc log mode.
void* loc_alloc(size_t size);
void* loc_alloc_zero(size_t size);
void* loc_realloc(void* ptr, size_t size);
void loc_free(const void* ptr);
char* loc_strdup(const char* s);
char* loc_strdup2(const char* s1, const char* s2);
char* loc_strndup(const char* s, size_t len);

// The one owner of a heap block: frees it with loc_free when the scope ends.
struct LocDeleter {
    void operator()(const void* ptr) const { loc_free(ptr); }
};
template <class T> using LocPtr = std::unique_ptr<T, LocDeleter>;
// An owned zero-filled block the size of one T, for records that live in
// zeroed memory or are too large for the stack.
template <class T> LocPtr<T> loc_alloc_record() { return LocPtr<T>(static_cast<T*>(loc_alloc_zero(sizeof(T)))); }
// Asks the system for all pages of a block about to be written in full at
// once, instead of a fault a page as it is written. A hint: it changes
// nothing the block holds and may do nothing.
void loc_populate(void* ptr, size_t size);

// Temporary blocks (dispatch thread only): valid at least until the current
// event handler returns, never freed one by one.
void* tmp_alloc(size_t size);
void* tmp_alloc_zero(size_t size);
// Grows in place when the block is the last one handed out and the pool has
// room, else returns a copy; a block never shrinks. A null block is tmp_alloc.
void* tmp_realloc(void* ptr, size_t size);
char* tmp_strdup(const char* s);
char* tmp_strdup2(const char* s1, const char* s2);
