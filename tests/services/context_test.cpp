// The context layer: IDs, full names, extension areas, listeners and their
// order, notification side effects, reference counting and the disposal that
// the event loop runs after the last reference goes.
#include "services/context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "tests/support/pair_channel.h"
#include "tests/support/test_framework.h"

namespace {

// A live process context as the back end makes one: creation reference,
// linked into context_root.
Context* make_process(int pid, const char* name = nullptr) {
    // The new context starts with a count of zero, so the lock below is what gives it the creation
    // reference that a later unlock or exited event drops.
    Context* ctx = create_context(pid2id(pid, 0));
    // A process is its own memory space, while its threads point to it instead.
    ctx->memory_space = ctx;
    if (name != nullptr)
        ctx->name = loc_strdup(name);
    context_lock(ctx);
    list_add_last(&ctx->list_link, &context_root);
    return ctx;
}

// A live thread of `process`, holding a reference on it.
Context* make_thread(Context* process, int tid, const char* name = nullptr) {
    // The parent's pid is read back from its ID, so the thread's ID is built from it: process
    // "P10" and tid 11 give "P10.11".
    int pid = id2pid(process->id, nullptr);
    Context* ctx = create_context(pid2id(tid, pid));
    ctx->memory_space = process;
    ctx->parent = process;
    // This is the reference the thread holds on its parent. Disposing of the thread drops it, so a
    // process outlives its threads even after its own creation reference is gone.
    context_lock(process);
    // The sibling link puts the thread among its parent's children. The separate list_link below
    // puts it in context_root, so one context is in both lists at once.
    list_add_last(&ctx->sibling_link, &process->children);
    if (name != nullptr)
        ctx->name = loc_strdup(name);
    context_lock(ctx);
    list_add_last(&ctx->list_link, &context_root);
    return ctx;
}

// Walks the circular list until it is back at its head. Links are compared as contexts, so an
// empty list gives false at once.
bool in_root(const Context* ctx) {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        if (ctxl2ctxp(l) == ctx)
            return true;
    }
    return false;
}

// Records every call of every slot as "<tag>:<slot>:<id>".
struct Recorder {
    // Tells apart recorders that write to one log.
    std::string tag;
    // Shared by the recorders of a test and not owned, so the log shows how calls to different
    // listeners interleave.
    std::vector<std::string>* log;
    std::vector<int> notifying; // ctx->notifying seen at each call
};

// The data pointer must be the Recorder given at registration. The ID is copied into the log, so
// entries stay readable after the context is disposed of.
void record(Context* ctx, void* data, const char* slot) {
    Recorder* r = static_cast<Recorder*>(data);
    r->log->push_back(r->tag + ":" + slot + ":" + ctx->id);
    r->notifying.push_back(ctx->notifying);
}

// The slots are filled by position, so their order must match the declaration of
// ContextEventListener: created, exited, stopped, started, changed, disposed.
ContextEventListener recording_listener = {
    [](Context* c, void* d) { record(c, d, "created"); }, [](Context* c, void* d) { record(c, d, "exited"); },
    [](Context* c, void* d) { record(c, d, "stopped"); }, [](Context* c, void* d) { record(c, d, "started"); },
    [](Context* c, void* d) { record(c, d, "changed"); }, [](Context* c, void* d) { record(c, d, "disposed"); },
};

TEST(ContextIds, FormatAndParse) {
    struct Format {
        int pid;
        int parent;
        const char* id;
    };
    // A parent of 0 selects the process form. Any other parent gives the thread form, even when it
    // equals the pid, as in "P1.1".
    const Format formats[] = {
        {1234, 0, "P1234"},
        {1240, 1234, "P1234.1240"},
        {0, 0, "P0"},
        {1, 1, "P1.1"},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.id);
        EXPECT_STREQ(pid2id(f.pid, f.parent), f.id);
    }

    struct Case {
        const char* id;
        int pid;
        int parent;
    };
    // A malformed thread part gives pid 0 but still reports the parent already read: "P12.3x"
    // yields 0 with parent 12. A malformed process part leaves both at 0. The largest number
    // accepted is 2147483647; 4294967297 would wrap to 1 in 32 bits and must yield 0.
    const Case cases[] = {
        {"P1234", 1234, 0},
        {"P1234.1240", 1240, 1234},
        {"P12x", 0, 0},
        {"T1", 0, 0},
        {"", 0, 0},
        {"P", 0, 0},
        {"P.", 0, 0},
        {"p12", 0, 0},
        {"P12.", 0, 12},
        {"P12.3x", 0, 12},
        {"P12.x", 0, 12},
        {"P12.3.4", 0, 12},
        {" P12", 0, 0},
        {"CPU", 0, 0},
        // Numbers that do not fit a pid name no process, not a wrapped one.
        {"P4294967297", 0, 0},
        {"P2147483647", 2147483647, 0},
        {"P2147483648", 0, 0},
        {"P99999999999999999999", 0, 0},
        {"P12.4294967297", 0, 12},
        {"P4294967297.1", 0, 0},
        {"P0.5", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts at a value that no case expects, so a parse that leaves the parent unwritten
        // fails, including for IDs that are rejected early.
        int parent = -7;
        EXPECT_EQ(id2pid(c.id, &parent), c.pid);
        EXPECT_EQ(parent, c.parent);
        // The parent pointer is optional, and leaving it out must not change the pid returned.
        EXPECT_EQ(id2pid(c.id, nullptr), c.pid);
    }
}

TEST(ContextIds, LongIdIsCutTo255Characters) {
    test_ini_framework();
    std::string id(300, 'x');
    Context* ctx = create_context(id.c_str());
    EXPECT_EQ(std::strlen(ctx->id), 255u);
    EXPECT_EQ(std::string(ctx->id), id.substr(0, 255));
    EXPECT_TRUE(list_is_empty(&ctx->children));
    EXPECT_EQ(ctx->ref_count, 0);
    // The context was never locked or linked into a list, so its count is still 0 and it is freed
    // directly instead of through an unlock and the event loop.
    loc_free(ctx);
}

TEST(ContextNames, FullNameAndStateName) {
    test_ini_framework();
    Context* ab = make_process(100, "a/b");
    Context* t = make_thread(ab, 101, "t");
    Context* plain = make_process(200, "p");
    Context* anon = make_thread(plain, 201);
    Context* nameless = make_process(300);
    Context* under_nameless = make_thread(nameless, 301, "w");

    struct Case {
        Context* ctx;
        const char* full;
    };
    // Each level adds a slash and its name, and a name that itself contains a slash is quoted so
    // that the levels stay distinct. A missing name leaves an empty level: a nameless process is
    // "/", and its thread "w" is "//w".
    const Case cases[] = {
        {ab, "/\"a/b\""}, {t, "/\"a/b\"/t"}, {plain, "/p"}, {anon, "/p/"}, {nameless, "/"}, {under_nameless, "//w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctx->id);
        EXPECT_STREQ(context_full_name(c.ctx), c.full);
    }

    EXPECT_STREQ(context_state_name(t), "running");
    t->stopped = 1;
    EXPECT_STREQ(context_state_name(t), "stopped");
    // The stopped flag is still set here, so this also shows that exited takes precedence over
    // stopped.
    t->exited = 1;
    EXPECT_STREQ(context_state_name(t), "exited");
}

TEST(ContextNames, FullNameBufferGrowsForDeepNames) {
    test_ini_framework();
    // The expected result is 1003 characters: a slash, 1000 for the process name and two for "/t".
    std::string long_name(1000, 'n');
    Context* p = make_process(100, long_name.c_str());
    Context* t = make_thread(p, 101, "t");
    EXPECT_EQ(std::string(context_full_name(t)), "/" + long_name + "/t");
}

struct AreaA {
    uint64_t a;
    int b;
};
struct AreaB {
    char c[3];
};
struct AreaC {
    LINK link;
    void* p;
};
// Checked at compile time: plain structs qualify, including one that holds a list link. The areas
// start as zeroed bytes with no constructor run, which would not make a valid std::string.
static_assert(context_extension_ok<AreaA> && context_extension_ok<AreaB> && context_extension_ok<AreaC>);
static_assert(!context_extension_ok<std::string>, "owning types cannot live in extension areas");

TEST(ContextExtensions, AreasAre8AlignedZeroAndSeparate) {
    test_ini_framework();
    // All four reservations come before the first make_process, because reserving space once a
    // context exists ends the process.
    long a = context_extension_of<AreaA>();
    long b = context_extension_of<AreaB>();
    long c = context_extension_of<AreaC>();
    long d = context_extension(1);

    struct Case {
        long offset;
        long min;
    };
    // Each area must start at or after the end of the one before. With AreaB of 3 bytes at offset
    // b, the next multiple of 8 is b + 8, which lies between the minimum b + 3 and the limit b +
    // 11.
    const Case cases[] = {
        {a, static_cast<long>(sizeof(Context))},
        {b, a + static_cast<long>(sizeof(AreaA))},
        {c, b + static_cast<long>(sizeof(AreaB))},
        {d, c + static_cast<long>(sizeof(AreaC))},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.offset);
        EXPECT_EQ(cs.offset % 8, 0);
        EXPECT_GE(cs.offset, cs.min);
        // Padding stays below 8 bytes, so areas are packed as tightly as the alignment allows.
        EXPECT_LT(cs.offset, cs.min + 8);
    }

    Context* x = make_process(1);
    Context* y = make_process(2);
    // Both contexts are checked before anything is written, so the zeros come from creation.
    for (Context* ctx : {x, y}) {
        EXPECT_EQ(context_ext<AreaA>(ctx, a)->a, 0u);
        EXPECT_EQ(context_ext<AreaA>(ctx, a)->b, 0);
        EXPECT_EQ(context_ext<AreaB>(ctx, b)->c[2], 0);
        EXPECT_EQ(context_ext<AreaC>(ctx, c)->p, nullptr);
        EXPECT_EQ(*context_ext<char>(ctx, d), 0);
    }
    // Writing every byte of each area of one context leaves the others and
    // the other context untouched.
    std::memset(context_ext<AreaA>(x, a), 0xff, sizeof(AreaA));
    // Each area gets its own fill byte, so an overlap would show up as a neighbour's value in the
    // checks below.
    std::memset(context_ext<AreaB>(x, b), 0xee, sizeof(AreaB));
    std::memset(context_ext<AreaC>(x, c), 0xdd, sizeof(AreaC));
    *context_ext<char>(x, d) = 0x11;
    EXPECT_EQ(static_cast<unsigned char>(context_ext<AreaB>(x, b)->c[0]), 0xee);
    EXPECT_EQ(static_cast<unsigned char>(*context_ext<char>(x, d)), 0x11);
    // The ID lies in the context record in front of the areas, so this catches an area that
    // overlaps the record.
    EXPECT_STREQ(x->id, "P1");
    EXPECT_EQ(context_ext<AreaA>(y, a)->a, 0u);
    EXPECT_EQ(context_ext<AreaC>(y, c)->p, nullptr);
    EXPECT_EQ(*context_ext<char>(y, d), 0);
    context_unlock(x);
    context_unlock(y);
    pair_run_idle();
}

TEST(ContextExtensionsDeathTest, ReservingAfterTheFirstContextEndsTheProcess) {
    // The threadsafe style runs the test program again for the child, so the reservations and the
    // first context are made in a fresh process and leave this one unchanged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test_ini_framework();
            context_extension(8);
            static Context* first = create_context("P1");
            (void)first;
            context_extension(8);
        },
        testing::ExitedWithCode(1), "after the first context");
}

TEST(ContextListeners, CalledInRegistrationOrderWithNullSlotsSkipped) {
    test_ini_framework();
    std::vector<std::string> log;
    // Both recorders share one log, which is what makes the order between the two listeners
    // visible.
    Recorder first{"1", &log, {}};
    Recorder second{"2", &log, {}};
    // All slots start null, so this listener must be passed over for every event but stopped.
    ContextEventListener only_stopped = {};
    only_stopped.context_stopped = [](Context* c, void* d) { record(c, d, "stopped"); };
    add_context_event_listener(&recording_listener, &first);
    add_context_event_listener(&only_stopped, &second);

    Context* p = make_process(10);
    Context* t = make_thread(p, 11);
    send_context_created_event(t);
    send_context_stopped_event(t);
    send_context_changed_event(t);
    send_context_started_event(t);
    send_context_exited_event(t);
    const std::vector<std::string> expected = {
        "1:created:P10.11", "1:stopped:P10.11", "2:stopped:P10.11",
        "1:changed:P10.11", "1:started:P10.11", "1:exited:P10.11",
    };
    EXPECT_EQ(log, expected);
    // The count is 1 while a listener runs and back to 0 once the round is over.
    for (int n : first.notifying) EXPECT_EQ(n, 1);
    EXPECT_EQ(t->notifying, 0);

    log.clear();
    // The exited event has already dropped the thread's creation reference. This drops the
    // process's own, leaving it at 1 for the thread's hold until the thread is disposed of.
    context_unlock(p);
    pair_run_idle();
    // The thread goes first; dropping its reference on the process lets the
    // process go in a later event.
    const std::vector<std::string> disposed = {"1:disposed:P10.11", "1:disposed:P10"};
    EXPECT_EQ(log, disposed);
    EXPECT_TRUE(list_is_empty(&context_root));
}

TEST(ContextListeners, StartedClearsTheStopStateAndExitedMarksTheContext) {
    test_ini_framework();
    Context* p = make_process(10);
    Context* t = make_thread(p, 11);
    t->stopped = 1;
    t->stopped_at_breakpoint = 1;
    // A list of hits that holds only its null terminator is enough here, since the test looks at
    // whether the pointer is cleared.
    static TargetBreakpoint* hits[] = {nullptr};
    t->hit_hw_breakpoints = hits;
    t->stopped_by_exception = 1;
    t->stopped_at_call_return = 1;
    // Allocated with loc_strdup because the context owns this text; the started event must leave
    // the pointer null.
    t->exception_text = loc_strdup("Signal 11");
    send_context_started_event(t);
    EXPECT_EQ(t->stopped, 0);
    EXPECT_EQ(t->stopped_at_breakpoint, 0);
    EXPECT_EQ(t->hit_hw_breakpoints, nullptr);
    EXPECT_EQ(t->stopped_by_exception, 0);
    EXPECT_EQ(t->stopped_at_call_return, 0);
    EXPECT_EQ(t->exception_text, nullptr);

    t->exiting = 1;
    t->pending_intercept = 1;
    // The count goes from 1 to 2 here, and the exited event then takes it back to 1 by dropping
    // the creation reference.
    context_lock(t); // a service's reference keeps it after the exit
    send_context_exited_event(t);
    EXPECT_EQ(t->exiting, 0);
    EXPECT_EQ(t->exited, 1);
    EXPECT_EQ(t->pending_intercept, 0);
    EXPECT_EQ(t->ref_count, 1);
    pair_run_idle();
    EXPECT_TRUE(in_root(t)) << "an exited context stays while referenced";
    // Signal bits are set just before the last reference goes, so the disposal also runs on a
    // context with non-empty signal sets.
    sigset_set(&t->signals_pending, 5, 1);
    sigset_set(&t->signals_dont_pass, 9, 1);
    context_unlock(t);
    context_unlock(p);
    pair_run_idle();
    EXPECT_TRUE(list_is_empty(&context_root));
}

// State of the listener that drops the last reference of the context it is told of.
struct DropInListener {
    // Copied from the flag below straight after the unlock, so it tells a disposal run inside the
    // unlock from one run later in the round.
    bool disposed_during_call = false;
    bool disposed = false;
    std::string id_after_unlock;
    // Starts at -1, a value the test does not accept, so a listener that was never called cannot
    // pass for a count of 0.
    int ref_after_unlock = -1;
};
// Kept at namespace scope because the listener slots are plain function pointers, so the lambdas
// cannot capture local state.
DropInListener drop_state;

TEST(ContextDisposal, LastReferenceDroppedInsideAListenerIsDisposedLater) {
    test_ini_framework();
    struct Case {
        const char* name;
        void (*send)(Context*);
        int slot; // 0 created, 2 stopped, 4 changed
    };
    const Case cases[] = {
        {"created", send_context_created_event, 0},
        {"stopped", send_context_stopped_event, 2},
        {"changed", send_context_changed_event, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drop_state = DropInListener{};
        static ContextEventListener tables[3];
        // Slots 0, 2 and 4 map to tables 0, 1 and 2, so each case registers a table of its own.
        ContextEventListener& l = tables[c.slot / 2];
        auto drop = [](Context* ctx, void*) {
            // This is the creation reference and the only one, so the count reaches 0 while the
            // notification is still in progress.
            context_unlock(ctx);
            // Still a valid record: the disposal has only been posted.
            drop_state.id_after_unlock = ctx->id;
            drop_state.ref_after_unlock = ctx->ref_count;
            drop_state.disposed_during_call = drop_state.disposed;
        };
        l = {};
        if (c.slot == 0)
            l.context_created = drop;
        if (c.slot == 2)
            l.context_stopped = drop;
        if (c.slot == 4)
            l.context_changed = drop;
        l.context_disposed = [](Context*, void*) { drop_state.disposed = true; };
        add_context_event_listener(&l, nullptr);

        Context* p = make_process(50 + c.slot);
        c.send(p);
        EXPECT_FALSE(drop_state.disposed_during_call);
        EXPECT_FALSE(drop_state.disposed) << "disposal must not run inside the notification";
        // Reading p is still valid here, since the disposal waits for the event loop to run. After
        // pair_run_idle it must not be touched.
        EXPECT_EQ(drop_state.id_after_unlock, p->id);
        EXPECT_EQ(drop_state.ref_after_unlock, 0);
        pair_run_idle();
        EXPECT_TRUE(drop_state.disposed);
        EXPECT_TRUE(list_is_empty(&context_root));
        // Quiet the table for the next case.
        l.context_created = l.context_stopped = l.context_changed = nullptr;
        // The disposed slot is emptied as well, because an earlier table would otherwise set the
        // shared flag in a later case and hide a missing call to the new table.
        l.context_disposed = nullptr;
    }
}

TEST(ContextDisposal, ExitedEventDropsTheCreationReferenceAfterTheListeners) {
    test_ini_framework();
    static int ref_seen = -1;
    static bool disposed = false;
    static ContextEventListener l = {};
    l.context_exited = [](Context* ctx, void*) { ref_seen = ctx->ref_count; };
    l.context_disposed = [](Context*, void*) { disposed = true; };
    add_context_event_listener(&l, nullptr);
    Context* p = make_process(7);
    // The sender itself drops the creation reference, so the test makes no unlock of its own; one
    // more would take the count below zero.
    send_context_exited_event(p);
    EXPECT_EQ(ref_seen, 1) << "listeners see the creation reference";
    EXPECT_FALSE(disposed);
    EXPECT_EQ(p->ref_count, 0);
    EXPECT_EQ(p->notifying, 0);
    pair_run_idle();
    EXPECT_TRUE(disposed);
}

TEST(ContextDisposal, ParentThatIsAlsoCreatorGoesAfterBothReferences) {
    test_ini_framework();
    static std::vector<std::string> order;
    static ContextEventListener l = {};
    l.context_disposed = [](Context* ctx, void*) { order.push_back(ctx->id); };
    add_context_event_listener(&l, nullptr);

    Context* p = make_process(20);
    Context* t = make_thread(p, 21);
    // The creator field carries its own reference, so setting it must be paired with the lock
    // below even when creator and parent are the same context.
    t->creator = p;
    context_lock(p);
    EXPECT_EQ(p->ref_count, 3); // creation, parent, creator
    // The count goes from 3 to 2, so the process must stay. Disposing of the thread later drops
    // the remaining two, and only then is the process disposed of.
    context_unlock(p);          // the process's creation reference
    pair_run_idle();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(in_root(p));
    context_unlock(t);
    pair_run_idle();
    const std::vector<std::string> expected = {"P20.21", "P20"};
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(list_is_empty(&context_root));
}

TEST(ContextDisposal, ReferenceTakenBeforeTheDisposalRunsKeepsTheContext) {
    test_ini_framework();
    static int disposed = 0;
    static ContextEventListener l = {};
    l.context_disposed = [](Context*, void*) { disposed++; };
    // Registered once, outside the loop, so each disposal adds exactly one to the counter in every
    // case.
    add_context_event_listener(&l, nullptr);
    struct Case {
        const char* name;
        int relocks; // times the count goes 0 -> 1 -> 0 before the loop runs
        bool keep;   // a reference is still held when the disposal runs
    };
    // With two relocks the count reaches zero three times before the loop runs, yet the context
    // must be disposed of once. In the kept case the pending disposal finds a count of 1 and has
    // to leave the context alone.
    const Case cases[] = {
        {"dropped once", 0, false},
        {"revived and dropped again", 2, false},
        {"revived and kept", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disposed = 0;
        Context* p = make_process(70);
        context_unlock(p);
        for (int i = 0; i < c.relocks; i++) {
            context_lock(p);
            context_unlock(p);
        }
        if (c.keep)
            context_lock(p);
        pair_run_idle();
        EXPECT_EQ(disposed, c.keep ? 0 : 1);
        if (c.keep) {
            EXPECT_TRUE(in_root(p));
            // The earlier disposal request came to nothing, so dropping the reference again has to
            // post a new one.
            context_unlock(p);
            pair_run_idle();
            EXPECT_EQ(disposed, 1);
        }
        EXPECT_TRUE(list_is_empty(&context_root));
    }
}

TEST(ContextDisposal, ListenerThatRaisesDoesNotStopTheDisposal) {
    test_ini_framework();
    static std::vector<std::string> calls;
    static ContextEventListener raising = {};
    raising.context_disposed = [](Context* ctx, void*) {
        calls.push_back(std::string("raising:") + ctx->id);
        // The error is raised after the call is logged, so the log proves this listener ran first.
        // The next listener must still be called and the context still unlinked.
        exception(ERR_OTHER);
    };
    static ContextEventListener after = {};
    after.context_disposed = [](Context* ctx, void*) { calls.push_back(std::string("after:") + ctx->id); };
    add_context_event_listener(&raising, nullptr);
    add_context_event_listener(&after, nullptr);
    Context* p = make_process(80, "named");
    context_unlock(p);
    pair_run_idle();
    EXPECT_EQ(calls, (std::vector<std::string>{"raising:P80", "after:P80"}));
    EXPECT_TRUE(list_is_empty(&context_root));
}

TEST(ContextDisposal, ThreadDisposalUnlinksItFromTheParentsChildren) {
    test_ini_framework();
    Context* p = make_process(30);
    Context* a = make_thread(p, 31);
    Context* b = make_thread(p, 32);
    (void)b;
    // The count of a goes to 0 while b and p are still held, so only a is taken out of the
    // children list.
    context_unlock(a);
    pair_run_idle();
    ASSERT_FALSE(list_is_empty(&p->children));
    EXPECT_EQ(cldl2ctxp(p->children.next), b);
    // The list is circular, so a second step that lands on the head proves that b is the only
    // child left.
    EXPECT_EQ(p->children.next->next, &p->children);
    context_unlock(b);
    context_unlock(p);
    pair_run_idle();
    EXPECT_TRUE(list_is_empty(&context_root));
}

// A table added from inside a created notification.
std::vector<std::string> late_log;
ContextEventListener late_listener = {};
// Keeps the tables from being added again should the created event reach the adder once more.
bool late_added = false;

TEST(ContextListeners, TableAddedDuringANotificationIsCalledInTheSameRound) {
    test_ini_framework();
    late_listener.context_created = [](Context* ctx, void*) { late_log.push_back(std::string("late:") + ctx->id); };
    static ContextEventListener adder = {};
    adder.context_created = [](Context* ctx, void*) {
        late_log.push_back(std::string("adder:") + ctx->id);
        if (!late_added) {
            late_added = true;
            // Enough tables to make the registry grow while it is being walked.
            for (int i = 0; i < 20; i++) add_context_event_listener(&late_listener, nullptr);
        }
    };
    add_context_event_listener(&adder, nullptr);
    Context* p = make_process(40);
    send_context_created_event(p);
    // One entry from the adder and 20 from the late tables, which are called although they were
    // not registered when the round began.
    ASSERT_EQ(late_log.size(), 21u);
    EXPECT_EQ(late_log[0], "adder:P40");
    for (size_t i = 1; i < late_log.size(); i++) EXPECT_EQ(late_log[i], "late:P40");
    context_unlock(p);
    pair_run_idle();
}

TEST(ContextRefs, HolderTakesAndDropsOneReference) {
    test_ini_framework();
    Context* p = make_process(60);
    {
        ContextRef r(p);
        EXPECT_EQ(p->ref_count, 2);
        // A move hands over the reference without touching the count and leaves the source empty,
        // so the three holders in this block together drop just one reference.
        ContextRef moved(std::move(r));
        EXPECT_FALSE(r);
        EXPECT_EQ(moved.get(), p);
        EXPECT_EQ(p->ref_count, 2);
        ContextRef other;
        other = std::move(moved);
        EXPECT_EQ(other->id, std::string("P60"));
        EXPECT_EQ(p->ref_count, 2);
    }
    EXPECT_EQ(p->ref_count, 1);
    {
        ContextRef last(p);
        // The count goes from 2 to 1, leaving the holder with the last reference. Its destructor
        // then brings it to 0 and so starts the disposal.
        context_unlock(p); // the creation reference
        EXPECT_EQ(p->ref_count, 1);
    }
    EXPECT_EQ(p->ref_count, 0);
    EXPECT_TRUE(in_root(p)) << "disposal runs from the event loop";
    pair_run_idle();
    EXPECT_TRUE(list_is_empty(&context_root));
}

TEST(ContextCpuGroup, OneContextOutsideTheList) {
    test_ini_framework();
    Context* cpu = context_cpu_group();
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(cpu->id, "CPU");
    // A second call must return the same context, not a new one.
    EXPECT_EQ(context_cpu_group(), cpu);
    EXPECT_EQ(cpu->parent, nullptr);
    // Since it is not in context_root, a walk of that list does not meet it.
    EXPECT_FALSE(in_root(cpu));
    EXPECT_GE(cpu->ref_count, 1);
}

TEST(ContextMemoryMap, ClearFreesRegionsAndKeepsTheArray) {
    test_ini_framework();
    MemoryRegionArray map = {};
    map.region_max = 4;
    map.regions = static_cast<MemoryRegion*>(loc_alloc_zero(sizeof(MemoryRegion) * map.region_max));
    // Three of the four slots are in use, so the checks below also cover one that was never
    // filled.
    map.region_cnt = 3;
    for (unsigned i = 0; i < map.region_cnt; i++) {
        MemoryRegion& r = map.regions[i];
        r.addr = 0x1000 * (i + 1);
        r.size = 0x1000;
        r.flags = MM_FLAG_READ;
        // The regions differ in which strings are null: the first has a file name but no query,
        // the second has neither and the third has both. Clearing has to cope with each mix.
        if (i != 1)
            r.file_name = loc_strdup("/bin/true");
        r.sect_name = loc_strdup(".text");
        if (i == 2)
            r.query = loc_strdup("pid=1");
        r.id = loc_strdup("id");
        for (int k = 0; k < 2; k++) {
            auto* a = static_cast<MemoryRegionAttribute*>(loc_alloc_zero(sizeof(MemoryRegionAttribute)));
            a->name = loc_strdup("X");
            a->value = loc_strdup("1");
            // New attributes go in front, so every region ends up with a chain of two, both of
            // which have to be freed.
            a->next = r.attrs;
            r.attrs = a;
        }
    }
    // Remembered to show that clearing keeps the same block, ready to be filled again, instead of
    // allocating a new one.
    MemoryRegion* storage = map.regions;
    context_clear_memory_map(&map);
    EXPECT_EQ(map.region_cnt, 0u);
    EXPECT_EQ(map.region_max, 4u);
    EXPECT_EQ(map.regions, storage);
    const MemoryRegion zero = {};
    // Runs to region_max, not region_cnt, which is already 0 by now and would make the loop check
    // nothing.
    for (unsigned i = 0; i < map.region_max; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&map.regions[i], &zero, sizeof(zero)), 0);
    }
    // An empty array is cleared without storage too.
    MemoryRegionArray empty = {};
    context_clear_memory_map(&empty);
    EXPECT_EQ(empty.region_cnt, 0u);
    // Clearing frees what the regions point to but not the array itself, so its owner still has to
    // free it.
    loc_free(map.regions);
}

} // namespace
