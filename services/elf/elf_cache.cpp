// ELF file cache housekeeping: the one-second tick that ages files, notices
// files rewritten on disk and disposes of files no process maps any more, the
// invalidation pass run when a memory map changes, and the hooks through
// which the cache reaches the debug engine.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "services/elf/elf.h"
#include "services/elf/elf_internal.h"
#include "services/elf/elf_map.h"

namespace vyr_elf {

bool elf_cleanup_posted = false;

namespace {

void direct_transaction(void (*body)(void*), void* arg) { body(arg); }
void no_end_transaction() {}
bool no_contexts() { return false; }
unsigned no_processes() { return 0; }
int no_maps(unsigned, const ElfMapRegion** regions, unsigned* count) {
    *regions = nullptr;
    *count = 0;
    return 0;
}
const char* identity_path_map(const char* path) { return path; }
void post_with_delay(void (*tick)(void*), void* arg, uint64_t delay_usec) {
    post_event_with_delay(tick, arg, delay_usec);
}

ElfEngineHooks hooks = {direct_transaction, no_end_transaction, no_contexts, no_processes, no_maps,
                        identity_path_map,  post_with_delay};

// Ticks run since start; every fifth one looks at the files on disk.
unsigned event_cnt = 0;

bool region_shows(const ElfFile* file, const ElfMapRegion& r) {
    if (r.dev == file->dev && r.ino == file->ino)
        return true;
    if (r.dev != 0 && r.dev != file->dev)
        return false;
    if (r.ino != 0 && r.ino != file->ino)
        return false;
    return r.file_name != nullptr && elf_has_name(file, r.file_name);
}

// The cached, unchanged debug-info file of `file`, moved to the head of the list.
ElfFile* find_debug_info_file(const ElfFile* file) {
    if (file->debug_info_file_name == nullptr)
        return nullptr;
    for (ElfFile** link = &files; *link != nullptr; link = &(*link)->next) {
        ElfFile* f = *link;
        if (f->changed_on_disk || !elf_has_name(f, file->debug_info_file_name))
            continue;
        if (f != files) {
            *link = f->next;
            f->next = files;
            files = f;
        }
        return f;
    }
    return nullptr;
}

unsigned max_age(unsigned n) {
    if (n <= 100)
        return 60;
    if (n <= 157)
        return 160 - n;
    return 3;
}

// Keeps files that a live process maps; a map not yet in the data cache
// keeps the file for this tick.
void check_mapped(ElfFile* file, unsigned max) {
    bool mapped = false;
    bool missing = false;
    unsigned processes = hooks.process_count();
    for (unsigned i = 0; i < processes && !mapped; i++) {
        const ElfMapRegion* regions = nullptr;
        unsigned count = 0;
        if (hooks.process_maps(i, &regions, &count) < 0) {
            if (get_error_code(errno) == ERR_CACHE_MISS)
                missing = true;
            continue;
        }
        for (unsigned j = 0; j < count && !mapped; j++) mapped = region_shows(file, regions[j]);
    }
    if (mapped) {
        file->age = 0;
        if (ElfFile* debug = find_debug_info_file(file))
            debug->age = 0;
    } else if (missing) {
        file->age = max;
        ElfFile* debug = find_debug_info_file(file);
        if (debug != nullptr && debug->age > max)
            debug->age = max;
    }
}

} // namespace

const ElfEngineHooks& elf_hooks() { return hooks; }

const char* elf_path_map(const char* path) { return hooks.apply_path_map(path); }

} // namespace vyr_elf

using namespace vyr_elf;

void elf_set_engine_hooks(const ElfEngineHooks* h) {
    if (h->run_transaction)
        hooks.run_transaction = h->run_transaction;
    if (h->end_transaction)
        hooks.end_transaction = h->end_transaction;
    if (h->contexts_exist)
        hooks.contexts_exist = h->contexts_exist;
    if (h->process_count)
        hooks.process_count = h->process_count;
    if (h->process_maps)
        hooks.process_maps = h->process_maps;
    if (h->apply_path_map)
        hooks.apply_path_map = h->apply_path_map;
    if (h->post_tick)
        hooks.post_tick = h->post_tick;
}

void elf_cleanup_event(void*) { hooks.run_transaction(elf_cleanup_cache_client, nullptr); }

void elf_cleanup_cache_client(void*) {
    unsigned n = 0;
    for (ElfFile* f = files; f != nullptr; f = f->next) n++;
    if (event_cnt % 5 == 0) {
        for (ElfFile* f = files; f != nullptr; f = f->next) {
            struct stat st;
            if (!f->changed_on_disk && stat(f->name, &st) == 0 && !elf_same_version(f, st))
                f->changed_on_disk = 1;
        }
    }
    unsigned max = max_age(n);
    for (ElfFile* f = files; f != nullptr && hooks.contexts_exist(); f = f->next) {
        if (!f->changed_on_disk && f->age > max)
            check_mapped(f, max);
    }
    hooks.end_transaction();
    elf_cleanup_posted = false;

    bool contexts = hooks.contexts_exist();
    for (ElfFile** link = &files; *link != nullptr;) {
        ElfFile* f = *link;
        if (f->lock_count != 0) {
            link = &f->next;
            continue;
        }
        if (f->age > max || (f->age >= 4 && !contexts)) {
            *link = f->next;
            elf_dispose(f);
            continue;
        }
        f->age++;
        link = &f->next;
    }
    if (files != nullptr) {
        elf_cleanup_posted = true;
        hooks.post_tick(elf_cleanup_event, nullptr, 1000000);
    } else if (!contexts) {
        elf_free_inodes();
    }
    // A listing left open (its owner raised before elf_list_done) would
    // otherwise keep its regions for good.
    elf_list_free_all();
    event_cnt++;
}

void elf_invalidate() {
    for (ElfFile** link = &files; *link != nullptr;) {
        ElfFile* f = *link;
        struct stat st;
        bool dispose = false;
        if (f->lock_count == 0) {
            dispose = f->changed_on_disk || stat(f->name, &st) != 0 || !elf_same_version(f, st) ||
                      (st.st_ino != 0 && st.st_ino != f->ino);
        }
        if (dispose) {
            *link = f->next;
            elf_dispose(f);
            continue;
        }
        link = &f->next;
    }
}
