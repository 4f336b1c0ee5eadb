// The MemoryMap service over the wire: the target map of a real debuggee
// against its /proc maps file, and client regions set by two clients.
#include <gtest/gtest.h>

#include <cinttypes>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/services/target_wire.h"

namespace {

using namespace target_test;

// The region objects the maps file gives: file mappings merged with the
// next part of the same file, anonymous and heap lines that follow a region
// directly taken as its zero-filled part, everything else left out.
std::vector<std::string> regions_from_maps(int pid) {
    // size starts out equal to file_size and grows past it once an anonymous line is joined on.
    // The merge test below uses that difference to tell whether a region already has a zero-filled
    // tail.
    struct Region {
        uint64_t addr, size, offs, file_size, dev, ino;
        unsigned flags;
        bool bss;
        std::string file;
    };
    std::vector<Region> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start, end, offs, major, minor, ino;
        char perm[8];
        int used = 0;
        // The %n stores how many characters were consumed and does not count as a conversion, so a
        // full match returns 7. The width in %7s keeps the permissions within perm with its final
        // zero. A line of another shape ends the scan.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %lx:%lx %lu%n", &start, &end, perm, &offs, &major, &minor, &ino,
                        &used) < 7)
            break;
        std::string name = line.substr(static_cast<size_t>(used));
        // Strips the padding before the name. A line without a name holds nothing but blanks here
        // or nothing at all, and then the whole text is erased and name is empty.
        name.erase(0, name.find_first_not_of(' ') == std::string::npos ? name.size() : name.find_first_not_of(' '));
        unsigned flags =
            (std::strchr(perm, 'r') ? 1 : 0) | (std::strchr(perm, 'w') ? 2 : 0) | (std::strchr(perm, 'x') ? 4 : 0);
        // A mapping without permissions is dropped before it can become prev, so the gap it leaves
        // in the addresses also stops the next line from being joined to the region before it.
        if (flags == 0)
            continue;
        // The shift binds tighter than the or: device 08:01 gives 0x801.
        const uint64_t dev = major << 8 | minor;
        Region* prev = out.empty() ? nullptr : &out.back();
        if (ino != 0 && !name.empty() && name[0] != '[') {
            // Joining needs a previous region that is not executable, has no zero-filled tail yet,
            // and is followed without a gap both in memory and in the file. For example, a region
            // at 0x1000 of size 0x2000 with offset 0 takes in a line of the same file that starts
            // at 0x3000 with offset 0x2000. Once an executable part is merged in, bit 4 is set and
            // nothing more is merged.
            if (prev && !(prev->flags & 4) && prev->file_size == prev->size && prev->dev == dev && prev->ino == ino &&
                prev->addr + prev->file_size == start && prev->offs + prev->file_size == offs) {
                prev->flags |= flags;
                prev->size = prev->file_size = end - prev->addr;
            } else {
                out.push_back(Region{start, end - start, offs, end - start, dev, ino, flags, false, name});
            }
        } else if (name.empty() || name == "[heap]") {
            // Compared against size, not file_size, so several anonymous lines in a row can be
            // chained on. One that does not touch the last region is left out.
            if (!prev || prev->addr + prev->size != start)
                continue;
            // An executable region is not widened. The zero-filled part becomes a region of its
            // own, marked BSS, with the file offset continuing where the region before it ended.
            if (prev->flags & 4) {
                out.push_back(Region{start, end - start, prev->offs + prev->size, end - start, prev->dev, prev->ino,
                                     flags, true, prev->file});
            } else {
                prev->flags |= flags;
                // file_size stays as it was, which records where the file's bytes end and keeps a
                // later file mapping from being merged into this region.
                prev->size = end - prev->addr;
            }
        }
    }
    std::vector<std::string> objs;
    for (const Region& r : out) {
        // The result is compared with the agent's reply as text, so the order of the keys, the
        // decimal numbers and leaving BSS out when it is false are all part of the expectation.
        objs.push_back("{\"Addr\":" + std::to_string(r.addr) + ",\"Size\":" + std::to_string(r.size) +
                       ",\"Flags\":" + std::to_string(r.flags) + ",\"FileName\":" + jstr(r.file) +
                       ",\"Offs\":" + std::to_string(r.offs) + ",\"FileSize\":" + std::to_string(r.file_size) +
                       (r.bss ? ",\"BSS\":true" : "") + "}");
    }
    return objs;
}

std::string join(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) s += (i > 0 ? "," : "") + v[i];
    return s + "]";
}

class MemoryMapWire : public ::testing::Test {
protected:
    // The order matters: the client needs the agent's port, and attaching needs the ID of a
    // running debuggee. Waiting for contextSuspended makes sure the attach has taken effect before
    // a test asks for the map.
    void SetUp() override {
        ASSERT_GT(agent.port(), 0);
        dbg.emplace(VYR_DEBUGGEE_LOOPER);
        ASSERT_NE(dbg->value("go"), 0u);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
        ASSERT_TRUE(w->wait_event("RunControl", "contextSuspended"));
        p = jstr(dbg->id());
    }
    Message mm(const std::string& name, const Message& args, Wire* via = nullptr) {
        return (via != nullptr ? via : &*w)->cmd("MemoryMap", name, args);
    }
    // The regions "get" gives, split off the reply; empty on an error.
    std::string regions(const std::string& id) {
        // A good reply has two fields, an empty error and the regions. An empty string returned
        // here therefore means failure and differs from the "[]" of an empty map, which is why
        // tests check for "" first.
        Message r = mm("get", {id});
        return r.size() == 2 && r[0].empty() ? r[1] : "";
    }

    // Members are destroyed in reverse order: the client goes first, then the agent, and the
    // debuggee last.
    std::optional<Debuggee> dbg;
    Agent agent;
    std::optional<Wire> w;
    // The process ID already quoted as JSON, so it serves both as a command argument and as the
    // expected field of an event.
    std::string p;
};

TEST_F(MemoryMapWire, TheTargetMapFollowsTheMapsFile) {
    const std::string want = join(regions_from_maps(dbg->pid()));
    ASSERT_NE(want, "[]");
    EXPECT_EQ(regions(p), want);
    // A thread's map is its process's.
    EXPECT_EQ(regions(jstr(dbg->thread_id())), want);
    // The number is above the highest process ID Linux hands out, so no process can have it.
    Message r = mm("get", {"\"P1073741800\""});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("Invalid context"), std::string::npos);
    EXPECT_EQ(r[1], "null");
}

TEST_F(MemoryMapWire, ClientRegionsComeFirstAndOnlyChangesAreAnnounced) {
    const std::string target = regions(p);
    ASSERT_NE(target, "");
    // The target map without its opening bracket, so client regions can be put in front: "[" +
    // regions + "," + tail. This needs a target map with at least one region.
    const std::string tail = target.substr(1);
    struct Case {
        const char* what;
        std::string id;
        std::string set;      // the regions sent
        std::string expected; // the client regions "get" gives then
        bool changed;
    };
    // The cases are a running sequence, not independent ones: each starts from the regions the
    // earlier ones left. The region set for "" in the fifth case is still there in the last, where
    // it comes before the one set for "/". The expected texts also fix the form of the reply: an
    // Offs of 0 is left out, and the unknown X comes before FileSize.
    const Case cases[] = {
        {"by context ID", p, "[{\"Addr\":4096,\"Size\":8192,\"Flags\":5,\"FileName\":\"/a.so\",\"Offs\":0}]",
         "{\"Addr\":4096,\"Size\":8192,\"Flags\":5,\"FileName\":\"/a.so\"}", true},
        {"the same again", p, "[{\"Addr\":4096,\"Size\":8192,\"Flags\":5,\"FileName\":\"/a.so\",\"Offs\":0}]",
         "{\"Addr\":4096,\"Size\":8192,\"Flags\":5,\"FileName\":\"/a.so\"}", false},
        {"a second set for the ID replaces the first", p,
         "[{\"Addr\":12288,\"Flags\":1,\"FileName\":\"/b.so\",\"SectionName\":\".text\",\"FileSize\":64,\"X\":[1]}]",
         "{\"Addr\":12288,\"Flags\":1,\"FileName\":\"/b.so\",\"SectionName\":\".text\",\"X\":[1],\"FileSize\":64}",
         true},
        {"an empty list removes them", p, "[]", "", true},
        {"every process", "\"\"", "[{\"Addr\":1,\"Flags\":0,\"ID\":\"r1\"}]", "{\"Addr\":1,\"Flags\":0,\"ID\":\"r1\"}",
         true},
        {"a query that does not match adds nothing", "\"\"",
         "[{\"Addr\":1,\"Flags\":0,\"ID\":\"r1\"},{\"Addr\":2,\"Flags\":0,\"ContextQuery\":\"ID=P1\"}]",
         "{\"Addr\":1,\"Flags\":0,\"ID\":\"r1\"}", false},
        {"by the process's full name, after the other map", "\"/\"",
         "[{\"Addr\":3,\"Flags\":2,\"ContextQuery\":\"ID=" + dbg->id() + "\"}]",
         "{\"Addr\":1,\"Flags\":0,\"ID\":\"r1\"},{\"Addr\":3,\"Flags\":2,\"ContextQuery\":\"ID=" + dbg->id() + "\"}",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target map is read again after every change.
        ASSERT_NE(regions(p), "");
        // The sync brings in events still on their way from the step before, so that clearing the
        // list leaves none to be counted for this case.
        w->sync();
        w->events.clear();
        EXPECT_EQ(mm("set", {c.id, c.set}), Message{""});
        w->sync();
        EXPECT_EQ(w->count("MemoryMap", "changed"), c.changed ? 1u : 0u);
        if (c.changed) {
            // The event names the process whose map changed, even when the regions were set for ""
            // or "/".
            EXPECT_EQ(w->events.back(), (Message{"MemoryMap", "changed", p}));
        }
        EXPECT_EQ(regions(p), c.expected.empty() ? target : "[" + c.expected + "," + tail);
    }
}

TEST_F(MemoryMapWire, TheRegionsOfAClientThatLeftGo) {
    std::optional<Wire> other;
    other.emplace(agent.port());
    ASSERT_TRUE(other->ok);
    const std::string target = regions(p);
    EXPECT_EQ(mm("set", {"\"\"", "[{\"Addr\":7,\"Flags\":1}]"}, &*other), Message{""});
    EXPECT_EQ(regions(p), "[{\"Addr\":7,\"Flags\":1}," + target.substr(1));
    w->sync();
    w->events.clear();
    // The event tells that the agent has noticed the closed connection. Asking for the regions
    // before it arrives could still give the old ones.
    other->close_now();
    std::optional<Message> e = w->wait_event("MemoryMap", "changed");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Message{"MemoryMap", "changed", p}));
    EXPECT_EQ(regions(p), target);
}

TEST_F(MemoryMapWire, MalformedRegionsChangeNothing) {
    const std::string target = regions(p);
    Wire other(agent.port());
    ASSERT_TRUE(other.ok);
    // A bad region list closes the sender's channel; the map stays as it was.
    other.send_body(std::string("C\0") + "1" + '\0' + "MemoryMap" + '\0' + "set" + '\0' + "\"\"" + '\0' +
                    "[{\"Addr\":\"x\"}]" + '\0');
    w->sync();
    EXPECT_EQ(regions(p), target);
}

} // namespace

namespace {

TEST_F(MemoryMapWire, NoChangeIsAnnouncedBeforeTheTargetMapWasRead) {
    // The agent reads an attached process's map itself (the loader's data is
    // found through it): regions set for a process not yet attached are
    // taken when its context is made, before anyone has read its map.
    Debuggee other(VYR_DEBUGGEE_LOOPER);
    ASSERT_NE(other.value("go"), 0u);
    const std::string q = jstr(other.id());
    // Counts over all events kept so far. A wait for the fixture's own process cannot disturb it,
    // as the ID must be that of the second debuggee.
    auto changed_q = [&] {
        size_t n = 0;
        for (const Message& e : w->events) n += e == Message{"MemoryMap", "changed", q};
        return n;
    };
    EXPECT_EQ(mm("set", {q, "[{\"Addr\":5,\"Flags\":4}]"}), Message{""});
    ASSERT_EQ(w->cmd("Processes", "attach", {q}), Message{""});
    // The fixture's debuggee sends contextSuspended too, so the wait also checks the thread ID.
    ASSERT_TRUE(w->wait_event([&](const Message& e) {
        return e.size() >= 3 && e[0] == "RunControl" && e[1] == "contextSuspended" && e[2] == jstr(other.thread_id());
    }));
    w->sync();
    EXPECT_EQ(changed_q(), 0u);
    const std::string got = regions(q);
    // rfind with position 0 tests for a prefix: the client region must come first, followed by a
    // comma and so by at least one target region.
    EXPECT_EQ(got.rfind("[{\"Addr\":5,\"Flags\":4},", 0), 0u) << got;
    // Once read, the next change is announced.
    EXPECT_EQ(mm("set", {q, "[]"}), Message{""});
    std::optional<Message> e = w->wait_event([&](const Message& m) { return m == Message{"MemoryMap", "changed", q}; });
    ASSERT_TRUE(e);
    // The second debuggee is a local and goes at the end of this test, while the fixture's agent
    // is still running, so it is detached first.
    ASSERT_EQ(w->cmd("Processes", "detach", {q}), Message{""});
}

} // namespace
