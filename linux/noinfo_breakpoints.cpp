/*
 * Keeps eventpoints in one list so that a lookup by name returns the callback and argument given
 * at creation; the breakpoint hooks answer with constants.
 */
#include "linux/noinfo_breakpoints.h"

#include <cstring>
#include <vector>

namespace {

struct EventPoint {
    const char* location;
    EventPointCallBack callback;
    void* args;
};
std::vector<EventPoint> eventpoints;

} // namespace

Breakpoint* create_eventpoint(const char* location, Context*, EventPointCallBack callback, void* args) {
    // Only the pointer to the name is kept, so the string has to outlive the list.
    eventpoints.push_back({location, callback, args});
    return nullptr;
}

int noinfo_find_eventpoint(const char* location, EventPointCallBack* callback, void** args) {
    // With equal names, the eventpoint made first is found.
    for (const EventPoint& e : eventpoints) {
        if (std::strcmp(e.location, location) != 0) continue;
        *callback = e.callback;
        *args = e.args;
        return 0;
    }
    return -1;
}
int check_breakpoints_on_memory_read(Context*, uint64_t, void*, size_t) { return 0; }
int check_breakpoints_on_memory_write(Context*, uint64_t, void*, size_t) { return 0; }
void unplant_breakpoints(Context*) {}
void clone_breakpoints_on_process_fork(Context*, Context*) {}
void invalidate_breakpoints_on_process_exec(Context*) {}
int is_breakpoint_address(Context*, uint64_t) { return 0; }
int skip_breakpoint(Context*, int) { return 0; }
