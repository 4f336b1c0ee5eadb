// The symbol multiplexer and the location helpers over two fake readers
// registered in the test process: the order of merged searches, errors that
// end them, scoped searches, multiplexed IDs, the ranking of symbol-file
// errors, the reader choice by frame (on a real stopped debuggee) and by
// validity tests that wait for data, the ISA defaults, and what the helpers
// make of evaluated locations.
#include "services/symbols/symbols_mux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/cpudefs.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_common.h"
#include "tests/services/stack_debuggee.h"
#include "x86_64/cpudefs_mdep.h"

namespace {

// A symbol as the fakes hand it out. `head` has to stay the first member: the multiplexer sees a
// `Symbol*`, and `to_id`, `location_of`, `size_of` and `id_text` cast that pointer back to the
// whole object.
struct FakeSymbol {
    Symbol head;
    const char* id;
    LocationInfo* location;
    uint64_t size;
};

// What one fake reader answers; reset by each test.
struct FakeReader {
    // Registered by address, so it must stay in place, and `register_fakes` carries it over when
    // it resets everything else.
    SymbolReader table;
    std::vector<std::string> matches; // IDs found by name and by address
    int error = 0;                    // instead of matches, when not 0
    // An index into `matches`. `find_first` sets it to 1 because it has handed out match 0 itself;
    // `next` advances it from there.
    size_t next = 0;                  // the next match for find_next_symbol
    int valid = 0;                    // reader_is_valid's answer
    DataCache* wait_on = nullptr;     // reader_is_valid waits on it
    // Filled before the validity test answers or waits, so an empty list proves that the reader
    // was not asked at all.
    std::vector<uint64_t> asked;      // addresses of the validity tests
    std::vector<uint64_t> found_at;   // addresses of finds by address
    // Searches by address count here too, as they also run through `find_first`.
    int calls = 0;                    // searches by name or in scope
    int file_rc = 0;                  // get_symbol_file_info: the result
    int file_error = 0;               // its errno
    SymbolFileInfo* file = nullptr;   // its record
    const char* isa = nullptr;
};

// The reader callbacks are plain function pointers without a user argument, so each fake's number
// is a template parameter that selects its element here.
FakeReader fakes[2];

// Builds a symbol owned by reader `f` in temporary memory. The zeroed allocation leaves `location`
// null and `size` 0 until `located` fills them in. The ID is duplicated, so the caller's string
// need not outlive the call.
Symbol* make(FakeReader& f, const char* id) {
    auto* s = static_cast<FakeSymbol*>(tmp_alloc_zero(sizeof(FakeSymbol)));
    s->head.reader = &f.table;
    s->head.magic = kSymbolMagic;
    s->id = tmp_strdup(id);
    return &s->head;
}

// The common start of the searches by name, by address and in scope. A configured error wins over
// configured matches, and an empty match list is reported as ERR_SYM_NOT_FOUND, the one error
// after which a merged search goes on to the next reader.
template <int N> int find_first(Symbol** sym) {
    FakeReader& f = fakes[N];
    f.calls++;
    if (f.error != 0) {
        errno = f.error;
        return -1;
    }
    if (f.matches.empty()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    f.next = 1;
    *sym = make(f, f.matches[0].c_str());
    return 0;
}

template <int N> int by_name(Context*, int, uint64_t, const char*, Symbol** sym) { return find_first<N>(sym); }
template <int N> int in_scope(Context*, int, uint64_t, Symbol*, const char*, Symbol** sym) {
    return find_first<N>(sym);
}
// Notes the address even if the search then fails, which lets a test tell the address that was
// searched for from the one that selected the reader.
template <int N> int by_addr(Context*, int, uint64_t addr, Symbol** sym) {
    fakes[N].found_at.push_back(addr);
    return find_first<N>(sym);
}
// Continues the last `find_first` of the same reader. With matches {"a1", "a2"} the first call
// returns "a2" and moves `next` to 2; the second finds 2 >= 2 and ends with ERR_SYM_NOT_FOUND.
template <int N> int next(Symbol** sym) {
    FakeReader& f = fakes[N];
    if (f.next >= f.matches.size()) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    *sym = make(f, f.matches[f.next++].c_str());
    return 0;
}
const char* to_id(const Symbol* sym) { return reinterpret_cast<const FakeSymbol*>(sym)->id; }
template <int N> int from_id(const char* id, Symbol** sym) {
    *sym = make(fakes[N], id);
    return 0;
}
// Ties a fake symbol to no context and no frame, so its location is evaluated without a debuggee.
int frame_of(Symbol*, Context** ctx, int* frame) {
    *ctx = nullptr;
    *frame = STACK_NO_FRAME;
    return 0;
}
int location_of(Symbol* sym, LocationInfo** info) {
    *info = reinterpret_cast<FakeSymbol*>(sym)->location;
    return 0;
}
int size_of(Symbol* sym, uint64_t* size) {
    *size = reinterpret_cast<FakeSymbol*>(sym)->size;
    return 0;
}
// Sets errno on success as well, so the return code alone tells whether `file_error` counts.
template <int N> int file_info(Context*, uint64_t, SymbolFileInfo** info) {
    FakeReader& f = fakes[N];
    *info = f.file;
    errno = f.file_error;
    return f.file_rc;
}
// Reports the 4 KiB page around the address as the range of the ISA: 0x12345 gives start 0x12000
// and size 0x1000.
template <int N> int isa_of(Context*, uint64_t addr, const char** isa, uint64_t* range_addr, uint64_t* range_size) {
    *isa = fakes[N].isa;
    *range_addr = addr & ~uint64_t(0xfff);
    *range_size = 0x1000;
    return 0;
}
// Answers from `valid`, unless `wait_on` is set. Then it starts a wait on that cache, swallows the
// resulting exception and returns 0, so the wait does not show in the return value.
template <int N> int is_valid(Context*, uint64_t addr) {
    FakeReader& f = fakes[N];
    f.asked.push_back(addr);
    if (f.wait_on != nullptr) {
        // As a reader that catches the wait and answers "no".
        trap_run([&] { cache_wait(f.wait_on); });
        return 0;
    }
    return f.valid;
}

// Fills a reader table with the callbacks of fake N. Members not assigned here stay null through
// the value initialisation.
template <int N> SymbolReader table() {
    SymbolReader t{};
    t.find_symbol_by_name = by_name<N>;
    t.find_symbol_in_scope = in_scope<N>;
    t.find_symbol_by_addr = by_addr<N>;
    t.find_next_symbol = next<N>;
    t.symbol2id = to_id;
    t.id2symbol = from_id<N>;
    t.get_symbol_frame = frame_of;
    t.get_symbol_size = size_of;
    t.get_location_info = location_of;
    t.get_symbol_file_info = file_info<N>;
    t.get_context_isa = isa_of<N>;
    t.reader_is_valid = is_valid<N>;
    return t;
}

// Both fakes registered once per process, after whatever is registered already.
void register_fakes() {
    // The initialiser of a function-local static runs once, so later calls skip the registration
    // and only do the reset below. A second registration would make each fake answer twice.
    static bool done = [] {
        fakes[0].table = table<0>();
        fakes[1].table = table<1>();
        add_symbols_reader(&fakes[0].table);
        add_symbols_reader(&fakes[1].table);
        return true;
    }();
    (void)done;
    // Resets all the answers and records but keeps the table, since the multiplexer holds its
    // address and the ID test reads `table.index`, which `table<N>()` does not set.
    for (FakeReader& f : fakes) {
        SymbolReader t = f.table;
        f = FakeReader{};
        f.table = t;
    }
}

std::string id_text(Symbol* sym) { return reinterpret_cast<FakeSymbol*>(sym)->id; }

// Every match of a search, in the order handed out, then the final error.
std::vector<std::string> drain(Symbol* first) {
    // `first` must come from a search just made: the remaining matches are state of the
    // multiplexer, not of the symbol, so another search in between would replace them.
    std::vector<std::string> out = {id_text(first)};
    Symbol* s = nullptr;
    while (find_next_symbol(&s) == 0) out.push_back(id_text(s));
    // The loop ends on any failure; this check tells a normal end of the matches from a reader's
    // error.
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
    return out;
}

class SymbolsMux : public ::testing::Test {
protected:
    // Runs before each test, so the answers set by one test do not leak into the next.
    void SetUp() override {
        // The register table for register pieces; nothing is attached.
        stack_test::ini();
        register_fakes();
    }
};

TEST_F(SymbolsMux, SearchesByNameComeOutGroupedByReader) {
    // `a` and `b` are the matches of the first and second fake, `error_a` and `error_b` their
    // errors. `calls_b` is how often the second fake should have been searched by the time the
    // first symbol is returned.
    struct Case {
        const char* name;
        std::vector<std::string> a, b;
        int error_a, error_b;
        std::vector<std::string> want; // empty: fails
        int want_error;
        int calls_b;
    };
    // An error other than "not found" fails the whole search. From the first reader it stops the
    // search before the second is called, hence `calls_b` 0. From the second it discards the match
    // "a1" that was already found, so both readers are searched before the first symbol is
    // returned.
    const Case cases[] = {
        {"both find", {"a1", "a2"}, {"b1"}, 0, 0, {"a1", "a2", "b1"}, 0, 1},
        {"only the second finds", {}, {"b1", "b2"}, 0, 0, {"b1", "b2"}, 0, 1},
        {"none finds", {}, {}, 0, 0, {}, ERR_SYM_NOT_FOUND, 1},
        {"first fails otherwise", {"a1"}, {"b1"}, ERR_INV_DWARF, 0, {}, ERR_INV_DWARF, 0},
        {"second fails after a match", {"a1"}, {"b1"}, 0, EACCES, {}, EACCES, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole loop, so each case has to clear the call counts of the one
        // before.
        register_fakes();
        fakes[0].matches = c.a;
        fakes[1].matches = c.b;
        fakes[0].error = c.error_a;
        fakes[1].error = c.error_b;
        Symbol* sym = nullptr;
        const int rc = find_symbol_by_name(nullptr, STACK_NO_FRAME, 0, "x", &sym);
        EXPECT_EQ(fakes[1].calls, c.calls_b);
        if (c.want.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.want_error);
            // A failed search leaves nothing to hand out.
            EXPECT_EQ(find_next_symbol(&sym), -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(drain(sym), c.want);
    }
}

TEST_F(SymbolsMux, ScopedSearchAsksOnlyTheScopesReader) {
    fakes[0].matches = {"a1"};
    fakes[1].matches = {"b1"};
    // `make` stores the second fake's table in `head.reader`, which is what directs the scoped
    // search to that reader.
    Symbol* scope = make(fakes[1], "scope");
    Symbol* sym = nullptr;
    ASSERT_EQ(find_symbol_in_scope(nullptr, STACK_NO_FRAME, 0, scope, "x", &sym), 0);
    EXPECT_EQ(fakes[0].calls, 0);
    EXPECT_EQ(drain(sym), (std::vector<std::string>{"b1"}));
    // Without a scope every reader is asked.
    ASSERT_EQ(find_symbol_in_scope(nullptr, STACK_NO_FRAME, 0, nullptr, "x", &sym), 0);
    EXPECT_EQ(drain(sym), (std::vector<std::string>{"a1", "b1"}));
}

// A search made inside a transaction leaves "a2" pending when the transaction ends. The test then
// asks for the next match from outside and must get "not found" instead of a symbol whose
// temporary memory belonged to the finished run.
TEST_F(SymbolsMux, PendingMatchesEndWithTheTransactionRun) {
    fakes[0].matches = {"a1", "a2"};
    struct Args {
        int found;
    } args{};
    cache_enter(
        [](void* p) {
            Symbol* sym = nullptr;
            static_cast<Args*>(p)->found = find_symbol_by_name(nullptr, STACK_NO_FRAME, 0, "x", &sym) == 0;
            cache_exit();
        },
        nullptr, &args, sizeof(args));
    EXPECT_EQ(args.found, 1);
    // The second match was a handle of the run that ended.
    Symbol* sym = nullptr;
    EXPECT_EQ(find_next_symbol(&sym), -1);
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
}

TEST_F(SymbolsMux, MultiplexedIds) {
    Symbol* sym = make(fakes[1], "abc");
    // The ID starts with "@M", one character for the reader's index and a dot. Counting up from
    // '0' gives a digit for indexes 0 to 9.
    const std::string prefix = "@M" + std::string(1, char('0' + fakes[1].table.index)) + ".";
    EXPECT_EQ(symbol2id(sym), prefix + "abc");
    // An ID too long for the result is cut, not refused: 255 characters remain, 4 of prefix and
    // 251 of the 300 x's.
    const std::string long_id(300, 'x');
    Symbol* long_sym = make(fakes[0], long_id.c_str());
    const std::string id = symbol2id(long_sym);
    EXPECT_EQ(id.size(), 255u);
    EXPECT_EQ(id.substr(4), std::string(251, 'x'));
    Symbol* back = nullptr;
    ASSERT_EQ(id2symbol((prefix + "abc").c_str(), &back), 0);
    EXPECT_EQ(back->reader, &fakes[1].table);
    EXPECT_EQ(id_text(back), "abc");

    // The texts break the form one part at a time: null or too short, a wrong first or second
    // character, no dot after the index, an index that no reader has, and '/', the character just
    // before '0', which would give index -1.
    const char* bad[] = {nullptr, "", "@", "@M", "@M0", "xM0.abc", "@X0.abc", "@M0xabc", "@M7.abc", "@M/.abc"};
    for (const char* text : bad) {
        SCOPED_TRACE(text != nullptr ? text : "null");
        // Cleared so that the error left by the previous text cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(id2symbol(text, &back), -1);
        EXPECT_EQ(errno, ERR_INV_CONTEXT);
    }
}

TEST_F(SymbolsMux, SymbolFileErrorsAreRankedAndRecordsWin) {
    static SymbolFileInfo record_a = {0x1000, 0x100, "a", 0, 0};
    static SymbolFileInfo record_b = {0x2000, 0x100, "b", 0, 1};
    // `set_errno` returns a code that stands for ENOENT together with its text. The "a message
    // stays" case expects this very code back, so the text is not lost when the second reader
    // reports no error.
    const int message = set_errno(ENOENT, "No such file: /x");
    struct Case {
        const char* name;
        int rc_a, err_a;
        SymbolFileInfo* file_a;
        int rc_b, err_b;
        SymbolFileInfo* file_b;
        int want_rc, want_err;
        SymbolFileInfo* want_file;
    };
    // The expected ranking, lowest first, is ERR_INV_FORMAT, ENOENT, then other errors such as
    // EIO. A later error replaces an earlier one only if it ranks higher, so EIO followed by
    // EACCES stays EIO. A record from either reader turns the result into success, whatever the
    // other one reported.
    const Case cases[] = {
        {"format, then no file", -1, ERR_INV_FORMAT, nullptr, -1, ENOENT, nullptr, -1, ENOENT, nullptr},
        {"no file, then format", -1, ENOENT, nullptr, -1, ERR_INV_FORMAT, nullptr, -1, ENOENT, nullptr},
        {"other beats no file", -1, EIO, nullptr, -1, ENOENT, nullptr, -1, EIO, nullptr},
        {"equal ranks keep the first", -1, EIO, nullptr, -1, EACCES, nullptr, -1, EIO, nullptr},
        {"a message stays", -1, message, nullptr, 0, 0, nullptr, -1, message, nullptr},
        {"none has one", 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr},
        {"first record", 0, 0, &record_a, -1, EIO, nullptr, 0, 0, &record_a},
        {"second record after an error", -1, EIO, nullptr, 0, 0, &record_b, 0, 0, &record_b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes[0].file_rc = c.rc_a;
        fakes[0].file_error = c.err_a;
        fakes[0].file = c.file_a;
        fakes[1].file_rc = c.rc_b;
        fakes[1].file_error = c.err_b;
        fakes[1].file = c.file_b;
        // Starts out non-null, so the cases that expect null also show that the call clears the
        // result.
        SymbolFileInfo* info = &record_a;
        errno = 0;
        EXPECT_EQ(get_symbol_file_info(nullptr, 0x1234, &info), c.want_rc);
        if (c.want_rc < 0) {
            EXPECT_EQ(errno, c.want_err);
        }
        EXPECT_EQ(info, c.want_file);
    }
}

TEST_F(SymbolsMux, AddressQuestionsGoToTheValidReaderOrKeepTheirDefaults) {
    // The outputs start with values that differ from the expected defaults, so a default that was
    // not written would show.
    const char* isa = "x";
    uint64_t addr = 0;
    uint64_t size = 0;
    // With no valid reader the call still succeeds: no ISA name, and a range of one byte at the
    // address asked for.
    ASSERT_EQ(get_context_isa(nullptr, 0x12345, &isa, &addr, &size), 0);
    EXPECT_EQ(isa, nullptr);
    EXPECT_EQ(addr, 0x12345u);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(fakes[0].asked, (std::vector<uint64_t>{0x12345}));
    EXPECT_EQ(fakes[1].asked, (std::vector<uint64_t>{0x12345}));
    // A pointer that is never dereferenced; it only has to differ from the null expected
    // afterwards.
    StackTracingInfo* info = reinterpret_cast<StackTracingInfo*>(1);
    ASSERT_EQ(get_stack_tracing_info(nullptr, 0x12345, &info), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(is_plt_section(nullptr, 0x12345), 0u);
    Symbol* sym = nullptr;
    EXPECT_EQ(find_symbol_by_addr(nullptr, STACK_NO_FRAME, 0x12345, &sym), -1);
    EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);

    // Now the second fake accepts the address, and its page-sized range replaces the one-byte
    // default.
    fakes[1].valid = 1;
    fakes[1].isa = "X86_64";
    ASSERT_EQ(get_context_isa(nullptr, 0x12345, &isa, &addr, &size), 0);
    EXPECT_STREQ(isa, "X86_64");
    EXPECT_EQ(addr, 0x12000u);
    EXPECT_EQ(size, 0x1000u);
}

TEST_F(SymbolsMux, ValidityTestThatWaitedFailsWithCacheMiss) {
    static DataCache cache{};
    // The first fake waits and then answers "no", while the second would accept the address and
    // find "b1". If the multiplexer took that "no" at face value, the search would succeed with
    // the wrong reader; it has to notice the wait and fail with ERR_CACHE_MISS instead.
    fakes[0].wait_on = &cache;
    fakes[1].valid = 1;
    fakes[1].matches = {"b1"};
    struct Args {
        int rc;
        int error;
        int runs;
    } args{};
    cache_enter(
        [](void* p) {
            auto* a = static_cast<Args*>(p);
            a->runs++;
            Symbol* sym = nullptr;
            a->rc = find_symbol_by_addr(nullptr, STACK_NO_FRAME, 0x1000, &sym);
            // Saved at once, since later calls in the run may change errno.
            a->error = errno;
            // The run is abandoned, as a caller does with the miss.
            if (a->rc < 0 && a->error == ERR_CACHE_MISS)
                exception(a->error);
            cache_exit();
        },
        nullptr, &args, sizeof(args));
    EXPECT_EQ(args.rc, -1);
    EXPECT_EQ(args.error, ERR_CACHE_MISS);
    // The second reader was never asked.
    EXPECT_TRUE(fakes[1].asked.empty());
    EXPECT_TRUE(fakes[1].found_at.empty());
    cache_dispose(&cache);
}

TEST(SymbolsMuxFrames, ReaderIsChosenByTheFramesProgramCounter) {
    stack_test::Debuggee d(VYR_DEBUGGEE_STACKER);
    ASSERT_TRUE(d.wait_stopped());
    Context* thread = stack_test::attach_main_thread(d.pid());
    ASSERT_NE(thread, nullptr);
    register_fakes();
    fakes[0].valid = 1;
    fakes[0].matches = {"a"};
    // The expected addresses are read independently of the symbol code: the thread's own PC for
    // frame 0, and the PC register as unwound for frame 1.
    RegisterDefinition* pc_def = get_PC_definition(thread);
    StackFrame* caller = nullptr;
    ASSERT_EQ(get_frame_info(thread, 1, &caller), 0);
    uint64_t pc0 = 0;
    uint64_t pc1 = 0;
    ASSERT_EQ(get_PC(thread, &pc0), 0);
    ASSERT_EQ(read_reg_value(caller, pc_def, &pc1), 0);
    struct Case {
        int frame;
        uint64_t want_tested;
    };
    // In frame 1 the PC is a return address, which may already lie past the end of the calling
    // function, so the reader is chosen by `pc1 - 1`, inside the call instruction. Without a frame
    // there is no PC, and the searched address 0x777 itself is tested.
    const Case cases[] = {{0, pc0}, {STACK_TOP_FRAME, pc0}, {1, pc1 - 1}, {STACK_NO_FRAME, 0x777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        fakes[0].asked.clear();
        fakes[0].found_at.clear();
        Symbol* sym = nullptr;
        ASSERT_EQ(find_symbol_by_addr(thread, c.frame, 0x777, &sym), 0) << errno_to_str(errno);
        // Exactly one validity test per search; the list was cleared above, so addresses of
        // earlier cases do not count.
        EXPECT_EQ(fakes[0].asked, (std::vector<uint64_t>{c.want_tested}));
        // The address argument still goes to the reader.
        EXPECT_EQ(fakes[0].found_at, (std::vector<uint64_t>{0x777}));
    }
    // A running top frame: no reader is asked.
    thread->stopped = 0;
    // Emptied so that the check below sees just the search made while the thread counts as
    // running.
    fakes[0].asked.clear();
    Symbol* sym = nullptr;
    EXPECT_EQ(find_symbol_by_addr(thread, 0, 0x777, &sym), -1);
    EXPECT_EQ(errno, ERR_IS_RUNNING);
    EXPECT_TRUE(fakes[0].asked.empty());
    // The debuggee itself was stopped all along; this makes the context agree with it again before
    // teardown.
    thread->stopped = 1;
}

// ---- location helpers ----

StackTracingCommand number(int64_t n) {
    StackTracingCommand c{};
    c.cmd = SFT_CMD_NUMBER;
    c.num = n;
    return c;
}

StackTracingCommand op(int cmd) {
    StackTracingCommand c{};
    c.cmd = cmd;
    return c;
}

// Describes `bits` bits of an object. A `reg` puts them in a register, a `value` makes them
// constant bytes, and with both null they lie in memory at the address the preceding commands
// computed.
StackTracingCommand piece(uint32_t bits, RegisterDefinition* reg, uint8_t* value, uint32_t offs = 0) {
    StackTracingCommand c{};
    c.cmd = SFT_CMD_PIECE;
    c.bit_size = bits;
    c.bit_offs = offs;
    c.reg = reg;
    c.value = value;
    return c;
}

// Walks the register table up to its end mark, an entry with a null name. The table must have been
// set up first, which the fixture's SetUp does.
RegisterDefinition* reg_named(const char* name) {
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++)
        if (std::strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

// Makes a symbol of the first fake whose location is `cmds`. A nonzero `args_cnt` marks a location
// that needs an owner's address, as a member's does. `size` is what `location_of`'s counterpart
// `size_of` will report.
Symbol* located(std::vector<StackTracingCommand> cmds, unsigned args_cnt = 0, uint64_t size = 0) {
    auto* loc = static_cast<LocationInfo*>(tmp_alloc_zero(sizeof(LocationInfo)));
    loc->args_cnt = args_cnt;
    loc->value_cmds_cnt = static_cast<unsigned>(cmds.size());
    // The extra byte keeps the request above zero for an empty command list.
    loc->value_cmds = static_cast<StackTracingCommand*>(tmp_alloc(sizeof(StackTracingCommand) * cmds.size() + 1));
    std::memcpy(loc->value_cmds, cmds.data(), sizeof(StackTracingCommand) * cmds.size());
    Symbol* sym = make(fakes[0], "loc");
    reinterpret_cast<FakeSymbol*>(sym)->location = loc;
    reinterpret_cast<FakeSymbol*>(sym)->size = size;
    return sym;
}

TEST_F(SymbolsMux, LocationHelpersClassifyTheEvaluatedLocation) {
    static uint8_t bytes[] = {1, 2, 3, 4};
    RegisterDefinition* rax = reg_named("rax");
    ASSERT_NE(rax, nullptr);
    struct Case {
        // `address` counts when `address_rc` is 0, and `address_error` otherwise; `register_rc` is
        // the result expected from `get_symbol_register` for the same location.
        const char* name;
        std::vector<StackTracingCommand> cmds;
        unsigned args;
        int address_rc;
        uint64_t address;
        const char* address_error;
        int register_rc;
    };
    // A register location counts as a register only if the piece covers all of it: 64 bits of rax
    // do, 32 bits do not, though both give the same address error. A single memory piece has an
    // address if it is whole bytes at offset 0, as the 32-bit one is; 3 bits at offset 1, or two
    // pieces, are reported as a bit field.
    const Case cases[] = {
        {"one stack value", {number(0x1000)}, 0, 0, 0x1000, nullptr, -1},
        // The machine adds two values left on its stack (a base and an offset).
        {"two stack values", {number(0x1000), number(8)}, 0, 0, 0x1008, nullptr, -1},
        {"three stack values", {number(1), number(2), number(3)}, 0, -1, 0, "Object does not have memory address", -1},
        {"memory piece", {number(0x2000), piece(32, nullptr, nullptr)}, 0, 0, 0x2000, nullptr, -1},
        {"whole register",
         {piece(64, rax, nullptr)},
         0,
         -1,
         0,
         "Cannot get object address: the object is located in a register",
         0},
        {"narrow register",
         {piece(32, rax, nullptr)},
         0,
         -1,
         0,
         "Cannot get object address: the object is located in a register",
         -1},
        {"constant",
         {piece(32, nullptr, bytes)},
         0,
         -1,
         0,
         "Cannot get object address: the object is a constant value",
         -1},
        {"bit field",
         {number(0x2000), piece(3, nullptr, nullptr, 1)},
         0,
         -1,
         0,
         "Cannot get object address: the object is a bit field",
         -1},
        {"two pieces, first in memory",
         {number(0x2000), piece(16, nullptr, nullptr), number(0x3000), piece(16, nullptr, nullptr)},
         0,
         -1,
         0,
         "Cannot get object address: the object is a bit field",
         -1},
        {"member",
         {op(SFT_CMD_ARG), number(8), op(SFT_CMD_ADD)},
         1,
         -1,
         0,
         "Object location is relative to owner address",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Symbol* sym = located(c.cmds, c.args);
        uint64_t address = 0;
        EXPECT_EQ(get_symbol_address(sym, &address), c.address_rc);
        if (c.address_rc == 0) {
            EXPECT_EQ(address, c.address);
        } else {
            EXPECT_STREQ(errno_to_str(errno), c.address_error);
        }
        Context* ctx = nullptr;
        int frame = 0;
        RegisterDefinition* reg = nullptr;
        EXPECT_EQ(get_symbol_register(sym, &ctx, &frame, &reg), c.register_rc);
        if (c.register_rc == 0) {
            EXPECT_EQ(reg, rax);
        } else if (c.args == 0) {
            // The member case is left out here, as its location cannot be evaluated without an
            // argument and may fail with another text.
            EXPECT_STREQ(errno_to_str(errno), "Symbol is not located in a register");
        }
    }
}

TEST_F(SymbolsMux, MemberOffsetsNeedExactlyArgumentNumberAdd) {
    struct Case {
        const char* name;
        std::vector<StackTracingCommand> cmds;
        unsigned args;
        int rc;
    };
    // The offset is read from the shape of the command list, not by running it. Thus an added
    // memory read, a missing argument or a subtraction each make it fail, even though the number 8
    // is still in the list.
    const Case cases[] = {
        {"argument, 8, add", {op(SFT_CMD_ARG), number(8), op(SFT_CMD_ADD)}, 1, 0},
        {"a fourth command", {op(SFT_CMD_ARG), number(8), op(SFT_CMD_ADD), op(SFT_CMD_RD_MEM)}, 1, -1},
        {"no argument", {op(SFT_CMD_ARG), number(8), op(SFT_CMD_ADD)}, 0, -1},
        {"subtract", {op(SFT_CMD_ARG), number(8), op(SFT_CMD_SUB)}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t offset = 0;
        EXPECT_EQ(get_symbol_offset(located(c.cmds, c.args), &offset), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(offset, 8u);
        } else {
            EXPECT_STREQ(errno_to_str(errno), "Object does not have member offset");
        }
    }
}

TEST_F(SymbolsMux, ValuesComeFromPiecesAndMadeUpSizesAreRefused) {
    static uint8_t a[] = {1, 2};
    static uint8_t b[] = {3, 4};
    void* value = nullptr;
    uint64_t size = 0;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int big_endian = 1;
    // The symbol's own size is 0 here, so the 4 bytes come from the pieces: 16 + 16 bits, joined
    // in order to 1 2 3 4.
    ASSERT_EQ(get_symbol_value(located({piece(16, nullptr, a), piece(16, nullptr, b)}), &value, &size, &big_endian), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(value, "\1\2\3\4", 4), 0);
    EXPECT_EQ(big_endian, 0);
    // An address with a size past any real object is never allocated.
    EXPECT_EQ(get_symbol_value(located({number(0x1000)}, 0, uint64_t(1) << 40), &value, &size, &big_endian), -1);
    EXPECT_EQ(get_error_code(errno), ERR_INV_DWARF);
    EXPECT_NE(std::string(errno_to_str(errno)).find("Invalid object size"), std::string::npos);
    // Three values left on the stack form neither an address nor pieces, so the plausible size of
    // 4 does not help.
    EXPECT_EQ(get_symbol_value(located({number(1), number(2), number(3)}, 0, 4), &value, &size, &big_endian), -1);
    EXPECT_STREQ(errno_to_str(errno), "Invalid location expression");
}

} // namespace
