// Ageing of the ELF file cache with a simulated clock: the tests own the
// tick (the cache asks for it through its engine hooks and the test runs it
// when it likes), the set of debug contexts and the memory maps of the
// processes, and count the ticks after which each file is disposed.
#include "services/elf/elf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/errors.h"
#include "tests/elf/elf_test_util.h"
#include "tests/support/test_framework.h"

using namespace elf_test;

namespace {

// The simulated engine.
bool tick_pending = false;
// What contexts_exist answers. It decides the maximum age: the tests expect an unused file to go
// on tick 5 without contexts, and on tick 62 with them while the cache is small.
bool contexts = false;
// A simulated process, given to the cache by its index in `processes`.
struct Process {
    std::vector<ElfMapRegion> regions;
    int error = 0; // what reading its maps fails with, 0: nothing
};
std::vector<Process> processes;
// Count the calls of the two transaction hooks; the first test expects one of each for every tick.
unsigned transactions = 0, ended = 0;

// Only notes that a tick was asked for; nothing runs until the test calls tick(). It also checks
// that the cache asks for its own cleanup function, one second ahead, and never has two ticks
// outstanding.
void post_tick(void (*tick)(void*), void*, uint64_t delay_usec) {
    EXPECT_EQ(tick, &elf_cleanup_event);
    EXPECT_EQ(delay_usec, 1000000u);
    EXPECT_FALSE(tick_pending) << "one tick at a time";
    tick_pending = true;
}
bool contexts_exist() { return contexts; }
unsigned process_count() { return static_cast<unsigned>(processes.size()); }
// Fails with -1 and errno. On success the caller gets a pointer into the process's own vector,
// which holds until a test changes `processes`.
int process_maps(unsigned i, const ElfMapRegion** regions, unsigned* count) {
    if (processes[i].error != 0) {
        errno = processes[i].error;
        return -1;
    }
    *regions = processes[i].regions.data();
    *count = static_cast<unsigned>(processes[i].regions.size());
    return 0;
}
// Runs the body at once, so the work of a tick is over when tick() returns.
void run_transaction(void (*body)(void*), void* arg) {
    transactions++;
    body(arg);
}
void end_transaction() { ended++; }

// One closed file. The entry address tells two records of the same path apart when the file was
// rewritten in between.
struct Disposal {
    unsigned tick;
    std::string name;
    uint64_t entry;
};
std::vector<Disposal> disposals;
unsigned ticks = 0;
// Copies the name and the address, so the list doesn't depend on the ElfFile after it is disposed.
void record_close(ElfFile* file) { disposals.push_back({ticks, file->name, file->entry_address}); }

class ElfAgeing : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_queue();
        ElfEngineHooks hooks = {};
        hooks.run_transaction = run_transaction;
        hooks.end_transaction = end_transaction;
        hooks.contexts_exist = contexts_exist;
        hooks.process_count = process_count;
        hooks.process_maps = process_maps;
        hooks.post_tick = post_tick;
        elf_set_engine_hooks(&hooks);
        // The listener is added once in the life of the program; adding it for each test would
        // record every disposal several times.
        static bool listening = false;
        if (!listening) {
            elf_add_close_listener(record_close);
            listening = true;
        }
        // The disposed names are compared with these paths as strings, so symbolic links in the
        // temporary directory's path are resolved first.
        root = std::filesystem::canonical(dir.path()).string();
    }

    // Runs the pending tick, as the event loop would after a second.
    void tick() {
        ASSERT_TRUE(tick_pending) << "no tick pending";
        // Cleared before the cleanup runs, because the cleanup may ask for the next tick and
        // post_tick expects none to be pending then. The counter also goes up first, so disposals
        // carry the number of the current tick.
        tick_pending = false;
        ticks++;
        elf_cleanup_event(nullptr);
    }
    // The tick (counted from now) on which the file named `name` is disposed,
    // or 0 when it is still cached after `limit` ticks.
    unsigned ticks_until_disposed(const std::string& name, unsigned limit) {
        unsigned start = ticks;
        for (unsigned i = 0; i < limit; i++) {
            // With no tick pending the cache has stopped ageing, so waiting longer can't bring a
            // disposal.
            if (!tick_pending)
                return 0;
            tick();
            for (auto& d : disposals) {
                // Disposals up to `start` are ignored, since the same path may have been cached
                // and dropped before.
                if (d.name == name && d.tick > start)
                    return d.tick - start;
            }
        }
        return 0;
    }
    // Writes a small ELF file with one text section and returns its path. An existing name is
    // overwritten, which the rewrite test uses with another entry address.
    std::string make_file(const std::string& name, uint64_t entry = 0x401000) {
        ElfImage img;
        img.entry = entry;
        img.sections.push_back(text_section());
        std::string path = root + "/" + name;
        write_bytes(path, img.build());
        return path;
    }
    ElfFile* open(const std::string& path) {
        ElfFile* f = elf_open(path.c_str());
        EXPECT_NE(f, nullptr) << error_text();
        return f;
    }

    TempDir dir;
    std::string root;
};

TEST_F(ElfAgeing, WithoutContextsFilesGoOnTheFifthTick) {
    std::string path = make_file("a");
    ASSERT_NE(open(path), nullptr);
    EXPECT_TRUE(tick_pending) << "the first file starts the tick";
    EXPECT_EQ(ticks_until_disposed(path, 100), 5u);
    EXPECT_FALSE(tick_pending) << "an empty cache stops the tick";
    EXPECT_EQ(transactions, 5u);
    EXPECT_EQ(ended, 5u);
    ASSERT_NE(open(path), nullptr);
    EXPECT_TRUE(tick_pending) << "the next file starts it again";
}

// Twenty rounds of three ticks make 60, far beyond the limit of 5, yet the file stays because each
// round ends with an open. After the last open it gets the full five ticks again.
TEST_F(ElfAgeing, UseResetsTheAge) {
    std::string path = make_file("a");
    ASSERT_NE(open(path), nullptr);
    for (int i = 0; i < 20; i++) {
        tick();
        tick();
        tick();
        ASSERT_NE(open(path), nullptr);
    }
    EXPECT_TRUE(disposals.empty());
    EXPECT_EQ(ticks_until_disposed(path, 100), 5u);
}

TEST_F(ElfAgeing, MaximumAgeShrinksAsTheCacheGrows) {
    struct Case {
        unsigned files;
        // From 100 files on, each further file takes one tick off the 62: 120 files give 42 and
        // 157 give 5. The limit goes no lower, as 158 and 200 show.
        unsigned disposed_on;
    } cases[] = {{1, 62}, {100, 62}, {120, 42}, {157, 5}, {158, 5}, {200, 5}};
    contexts = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        std::vector<std::string> paths;
        // The count in the name keeps the files of different cases apart.
        for (unsigned i = 0; i < c.files; i++)
            paths.push_back(make_file(std::to_string(c.files) + "-" + std::to_string(i)));
        for (auto& p : paths) ASSERT_NE(open(p), nullptr);
        EXPECT_EQ(ticks_until_disposed(paths.back(), 200), c.disposed_on);
        // All were last used together, so all went together.
        while (tick_pending) tick();
    }
}

TEST_F(ElfAgeing, FilesMappedByAProcessStay) {
    struct Case {
        const char* name;
        bool by_identity; // region with the file's device and inode
        bool by_name;     // region with the file's name and no device or inode
        bool wrong_inode; // region with the name but another inode
        bool kept;
    } cases[] = {
        {"device and inode", true, false, false, true},
        {"name without device or inode", false, true, false, true},
        {"name with another inode", false, true, true, false},
        {"not mapped", false, false, false, false},
    };
    contexts = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_file(c.name);
        ElfFile* f = open(path);
        ASSERT_NE(f, nullptr);
        // The region goes into the second of two processes, so the cache has to look past the
        // first.
        processes.assign(2, Process());
        if (c.by_identity)
            processes[1].regions.push_back({f->dev, f->ino, "/some/other/name"});
        // Device and inode 0 stand for a region without identity, which is matched by name. With
        // another inode given, the equal name must not count.
        if (c.by_name)
            processes[1].regions.push_back({0, c.wrong_inode ? f->ino + 1 : 0, f->name});
        EXPECT_EQ(ticks_until_disposed(path, 200), c.kept ? 0u : 62u);
        // Without processes the file is no longer mapped, so a file that was kept so far must now
        // age out.
        processes.clear();
        if (c.kept) {
            // Its age was last reset when it was seen mapped, at most 61 ticks ago.
            unsigned on = ticks_until_disposed(path, 200);
            EXPECT_GT(on, 0u);
            EXPECT_LE(on, 62u);
        }
    }
}

// Only the program is mapped here; its separate debug file is in no process's maps and has to be
// kept through the program.
TEST_F(ElfAgeing, DebugInfoFileOfAMappedFileStays) {
    contexts = true;
    copy_file(fixture("app"), root + "/app");
    copy_file(fixture("app.dbg"), root + "/app.dbg");
    ElfFile* f = open(root + "/app");
    ASSERT_NE(f, nullptr);
    ElfFile* debug = get_dwarf_file(f);
    ASSERT_NE(debug, f);
    processes.assign(1, Process());
    processes[0].regions.push_back({f->dev, f->ino, f->name});
    // More than three times the 62 ticks after which an unused file would go.
    for (int i = 0; i < 200; i++) tick();
    EXPECT_TRUE(disposals.empty());
    EXPECT_EQ(get_dwarf_file(f), debug);
}

TEST_F(ElfAgeing, MapsNotYetInTheDataCacheKeepTheFile) {
    contexts = true;
    std::string path = make_file("a");
    ASSERT_NE(open(path), nullptr);
    processes.assign(1, Process());
    // The maps are not known yet, which must not be taken for "not mapped", so the file stays for
    // now.
    processes[0].error = ERR_CACHE_MISS;
    EXPECT_EQ(ticks_until_disposed(path, 200), 0u);
    processes[0].error = ENOMEM; // another failure keeps nothing
    // Gone on the very next tick: the pending maps held the file back without making it young
    // again.
    EXPECT_EQ(ticks_until_disposed(path, 200), 1u);
}

TEST_F(ElfAgeing, LockedFilesStayAsLongAsTheyAreLocked) {
    std::string path = make_file("dwz");
    ElfFile* f = open(path);
    ASSERT_NE(f, nullptr);
    // Set directly, standing in for an owner that holds the file.
    f->lock_count = 1;
    EXPECT_EQ(ticks_until_disposed(path, 300), 0u);
    EXPECT_EQ(f->age, 0u) << "a locked file does not age";
    f->lock_count = 0;
    EXPECT_EQ(ticks_until_disposed(path, 300), 5u);
}

TEST_F(ElfAgeing, FileRewrittenOnDiskIsReplaced) {
    std::string path = make_file("a", 0x401000);
    ElfFile* old = open(path);
    ASSERT_NE(old, nullptr);
    // Rewritten in place within the same second, with the same size.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    make_file("a", 0x402000);
    struct timespec t[2] = {st.st_mtim, st.st_mtim};
    // Moves the modification time by one nanosecond within the same second; the modulo turns
    // 999999999 into 0, which keeps the field in its valid range.
    t[0].tv_nsec = t[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);

    for (int i = 0; i < 5 && !old->changed_on_disk; i++) tick();
    ASSERT_TRUE(old->changed_on_disk) << "marked within five ticks";
    // The new record is opened right after this tick, so its five ticks count from here.
    unsigned marked_on = ticks;
    ElfFile* fresh = open(path);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->entry_address, 0x402000u);
    EXPECT_EQ(elf_open(path.c_str()), fresh) << "the changed record is never found again";
    while (tick_pending) tick();
    ASSERT_EQ(disposals.size(), 2u);
    EXPECT_EQ(disposals[0].entry, 0x401000u);
    // The old record is not disposed when it is marked, but on the fifth tick after its last use,
    // like any other.
    EXPECT_EQ(disposals[0].tick, 5u);
    EXPECT_EQ(disposals[1].entry, 0x402000u);
    EXPECT_EQ(disposals[1].tick, marked_on + 5);
}

// elf_invalidate compares the cached files with the disk at once, without a tick, so the disposals
// are counted directly after the call.
TEST_F(ElfAgeing, InvalidationDisposesChangedFilesAtOnce) {
    struct Case {
        const char* name;
        int change; // 0 nothing, 1 removed, 2 other nanoseconds, 3 other size, 4 locked and removed
        bool disposed;
    } cases[] = {
        {"unchanged", 0, false}, {"removed", 1, true}, {"touched within the second", 2, true},
        {"grown", 3, true},      {"locked", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_file(c.name);
        ElfFile* f = open(path);
        ASSERT_NE(f, nullptr);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.change == 1 || c.change == 4) {
            unlink(path.c_str());
        }
        if (c.change == 4) {
            f->lock_count = 1;
        }
        if (c.change == 2) {
            struct timespec t[2] = {st.st_mtim, st.st_mtim};
            t[0].tv_nsec = t[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
        if (c.change == 3) {
            write_bytes(path, read_bytes(path) + "more");
            // Puts the old modification time back after the write, so that the size is the only
            // one of the two that differs.
            struct timespec t[2] = {st.st_mtim, st.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        }
        // Drops what earlier cases recorded, so the count below covers this call alone.
        disposals.clear();
        elf_invalidate();
        EXPECT_EQ(disposals.size(), c.disposed ? 1u : 0u);
        if (c.change == 4) {
            // Releases the lock so that the removed file doesn't stay in the cache for good.
            f->lock_count = 0;
        }
    }
}

} // namespace
